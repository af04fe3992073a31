#!/usr/bin/env python3
"""Prints the known-answer vectors of handshake_vectors_test.cpp.

Computed with Python's `cryptography` package (Debian: python3-cryptography),
an implementation other than the kit's, from the fixed inputs below:
  transcript = SHA-256(label || server nonce || client nonce || client ephemeral || server static)
  keys       = HKDF-SHA256(salt = transcript, key = X25519 secret, info) -> client-to-server, server-to-client, confirm
  proofs     = HMAC-SHA256(key, role label || transcript)
  datagram   = counter (8 bytes, big-endian) || ChaCha20-Poly1305(key, nonce = 4 zero bytes || counter,
               clear, header = counter || prefix size || prefix right-aligned in 2 bytes || clear size (2 bytes))
Rerun: python3 tests/netkit/handshake_vectors.py
"""
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SERVER_PRIVATE = bytes(range(0x01, 0x21))
CLIENT_EPHEMERAL_PRIVATE = bytes(range(0x41, 0x61))
SERVER_NONCE = bytes(range(0xA0, 0xB0))
CLIENT_NONCE = bytes(range(0xB0, 0xC0))
PASSWORD = b"a password both ends know"
PREFIX = bytes([0x40, 0x00])  # the peer id word of peer 0 with the sealed flag
CLIENT_FIRST = b"client's first datagram"
SERVER_FIRST = b"server's accept"


def raw_public(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seal(key, counter, prefix, clear):
    counter_bytes = counter.to_bytes(8, "big")
    header = counter_bytes + bytes([len(prefix)]) + prefix.rjust(2, b"\0") + len(clear).to_bytes(2, "big")
    return counter_bytes + ChaCha20Poly1305(key).encrypt(bytes(4) + counter_bytes, clear, header)


def proof(key, label, transcript):
    return hmac.new(key, label + transcript, hashlib.sha256).digest()


server_public = raw_public(SERVER_PRIVATE)
client_public = raw_public(CLIENT_EPHEMERAL_PRIVATE)
transcript = hashlib.sha256(b"netkit-x25519-chacha20poly1305" + SERVER_NONCE + CLIENT_NONCE + client_public +
                            server_public).digest()
shared = X25519PrivateKey.from_private_bytes(CLIENT_EPHEMERAL_PRIVATE).exchange(
    X25519PrivateKey.from_private_bytes(SERVER_PRIVATE).public_key())
okm = HKDF(algorithm=hashes.SHA256(), length=96, salt=transcript, info=b"netkit session keys").derive(shared)
c2s, s2c, confirm = okm[:32], okm[32:64], okm[64:]
# Without key pairs both keys in the transcript are zero.
clear_transcript = hashlib.sha256(b"netkit-x25519-chacha20poly1305" + SERVER_NONCE + CLIENT_NONCE + bytes(64)).digest()

for name, value in [
    ("serverPublic", server_public),
    ("clientEphemeralPublic", client_public),
    ("shared", shared),
    ("transcript", transcript),
    ("clientToServer", c2s),
    ("serverToClient", s2c),
    ("confirm", confirm),
    ("authKeyProof", proof(confirm, b"netkit-key", transcript)),
    ("authPasswordProof", proof(PASSWORD, b"netkit-auth", transcript)),
    ("acceptPasswordProof", proof(PASSWORD, b"netkit-accept", transcript)),
    ("acceptKeyProof", proof(confirm, b"netkit-accept", transcript)),
    ("passwordOnlyTranscript", clear_transcript),
    ("passwordOnlyAuthProof", proof(PASSWORD, b"netkit-auth", clear_transcript)),
    ("clientFirstSealed", seal(c2s, 1, PREFIX, CLIENT_FIRST)),
    ("serverFirstSealed", seal(s2c, 1, PREFIX, SERVER_FIRST)),
]:
    print(f'{name} = "{value.hex()}"')

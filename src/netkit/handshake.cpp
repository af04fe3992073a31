/*
 * Runs each step of the kit's handshake as plain functions over a HandshakeState, and leaves
 * sending to the caller. The server calls makeChallenge and then checkAuth on the client's answer.
 * The client calls answerChallenge on that challenge and then acceptProves on the server's accept.
 * Both sides build the same transcript from the two nonces and, when keyed, from the client's
 * ephemeral key and the server's public key. Every proof is keyed by the password or the confirm
 * key over that transcript, so the steps only work in the order challenge, auth, accept.
 */
#include "netkit/handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace netkit {
namespace {

// Compares in constant time once the sizes match, so the timing of a proof check does not show how
// many leading bytes were right; differing sizes give false without reading either buffer.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wipes secret key bytes through OPENSSL_cleanse, which the optimizer may not drop as a dead
// store.
template <size_t N>
void cleanse(std::array<uint8_t, N>& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

// The codes with no case of their own (kCodeTimeout, kCodeNotify, kCodeIncompatible,
// kCodeServerFailure and any unknown value) all become kConnectionAttemptFailed.
MessageId noticeForRefusal(uint32_t code) {
  switch (code) {
    case kCodeNoFreeConnections: return kNoFreeIncomingConnections;
    case kCodeInvalidPassword: return kInvalidPassword;
    case kCodeIpRecentlyConnected: return kIpRecentlyConnected;
    case kCodeKeyMismatch: return kPublicKeyMismatch;
    default: return kConnectionAttemptFailed;
  }
}

// Example: kTooSoon gives {kOnce, kCodeIpRecentlyConnected}, which the client's noticeForRefusal
// turns into kIpRecentlyConnected.
Refusal refusalFor(Ending ending) {
  using T = Refusal::Told;
  switch (ending) {
    case Ending::kNeverAnswered: return {T::kNot, kCodeTimeout};
    case Ending::kSilent: return {T::kOnce, kCodeIncompatible};
    case Ending::kEvicted: return {T::kOnce, kCodeNoFreeConnections};
    case Ending::kNotTheKit: return {T::kOnce, kCodeIncompatible};
    case Ending::kTooSoon: return {T::kOnce, kCodeIpRecentlyConnected};
    case Ending::kNoPlace: return {T::kOnce, kCodeNoFreeConnections};
    case Ending::kForeignAnswer: return {T::kOnce, kCodeIncompatible};
    // Answers that prove something wrong are told reliably: the client
    // must learn why.
    case Ending::kIncompatible: return {T::kReliably, kCodeIncompatible};
    // A key no agreement can be made with is no sign of another server.
    case Ending::kBadKey: return {T::kReliably, kCodeServerFailure};
    case Ending::kKeyMismatch: return {T::kReliably, kCodeKeyMismatch};
    case Ending::kWrongPassword: return {T::kReliably, kCodeInvalidPassword};
    case Ending::kServerFailure: return {T::kReliably, kCodeServerFailure};
    case Ending::kNoFreeConnection: return {T::kReliably, kCodeNoFreeConnections};
  }
  // Reached only for a value outside the enum's named endings.
  return {T::kOnce, kCodeIncompatible};
}

// Succeeds only when OpenSSL's RAND_bytes reports 1.
bool systemRandom(uint8_t* out, size_t length) { return RAND_bytes(out, static_cast<int>(length)) == 1; }

// The nonce is kept in state before the message is built, so checkAuth can later compare the
// client's echo with it.
std::optional<std::vector<uint8_t>> makeChallenge(HandshakeState& state, const ServerIdentity* identity,
                                                  RandomSource random) {
  // A nonce the client could predict would let a sender that never receives
  // our replies answer as if it did.
  if (!random(state.serverNonce.data(), state.serverNonce.size())) return std::nullopt;
  HandshakeMessage challenge;
  challenge.type = HandshakeType::kChallenge;
  challenge.version = kHandshakeVersion;
  // Announces key-pair mode exactly when the server holds an identity; the client's reply must
  // match that mode.
  challenge.security = static_cast<uint8_t>(identity ? SecurityMode::kKeyPair : SecurityMode::kPasswordOnly);
  challenge.nonce = state.serverNonce;
  return writeHandshakeMessage(challenge);
}

bool echoesChallenge(const HandshakeState& state, const HandshakeMessage& auth) {
  return auth.type == HandshakeType::kAuth && sameBytes(auth.echo, state.serverNonce);
}

std::optional<Ending> checkAuth(HandshakeState& state, const HandshakeMessage& auth, const ServerIdentity* identity,
                                std::span<const uint8_t> password, Acceptance& out) {
  // The echo is checked first, so kForeignAnswer is given only to a sender that never saw the
  // challenge.
  if (!echoesChallenge(state, auth)) return Ending::kForeignAnswer;
  const bool secured = identity != nullptr;
  // The keyed flag comes from the auth's length; a length that does not match the server's mode is
  // kIncompatible, not a wrong password.
  if (auth.keyed != secured) return Ending::kIncompatible;
  state.clientNonce = auth.nonce;
  const Key none{};
  // The key places take the same fixed value when unsecured, matching the unkeyed branch of
  // answerChallenge, so both ends hash identical transcripts.
  state.transcript = handshakeTranscript(state.serverNonce, state.clientNonce, secured ? auth.ephemeral : none,
                                         secured ? identity->keys.publicKey : none);
  SessionKeys keys;
  if (secured) {
    Key shared;
    const bool agreed = identity->agreement.agree(auth.ephemeral, shared);
    const bool derived = agreed && deriveSessionKeys(shared, state.transcript, keys);
    // The shared secret is wiped before any early return, whether agreement or derivation failed.
    cleanse(shared);
    // A failed agreement blames the client's key; a failed derivation after it blames the server.
    if (!agreed) return Ending::kBadKey;
    if (!derived) return Ending::kServerFailure;
    Key proof;
    if (!computeHandshakeProof(keys.confirm, kKeyLabel, state.transcript, proof)) return Ending::kServerFailure;
    // A client that agreed with another key expected another server.
    if (!sameBytes(proof, auth.keyProof)) return Ending::kKeyMismatch;
  }
  Key proof;
  // The password is checked only after the key proof, so a client that expected another key gets
  // kKeyMismatch even with the right password.
  if (!computeHandshakeProof(password, kAuthLabel, state.transcript, proof)) return Ending::kServerFailure;
  if (!sameBytes(proof, auth.passwordProof)) return Ending::kWrongPassword;
  HandshakeMessage accept;
  accept.type = HandshakeType::kAccept;
  accept.keyed = secured;
  // The accept's proofs use kAcceptLabel rather than the client's labels, so the client's own
  // proofs cannot be sent back to it as an accept.
  accept.passwordProof = handshakeProof(password, kAcceptLabel, state.transcript);
  if (secured) {
    accept.keyProof = handshakeProof(keys.confirm, kAcceptLabel, state.transcript);
    out.keys = keys;
  }
  out.accept = writeHandshakeMessage(accept);
  // No ending means success: out now holds the accept and, when secured, the session keys.
  return std::nullopt;
}

ChallengeAnswer answerChallenge(HandshakeState& state, const HandshakeMessage& challenge,
                                const std::optional<Key>& expectedKey, std::span<const uint8_t> password,
                                RandomSource random) {
  ChallengeAnswer out;
  const bool keyPair = challenge.security == static_cast<uint8_t>(SecurityMode::kKeyPair);
  // A wrong type, a wrong version, or a security byte that is neither known mode makes the client
  // give up.
  if (challenge.type != HandshakeType::kChallenge || challenge.version != kHandshakeVersion ||
      (!keyPair && challenge.security != static_cast<uint8_t>(SecurityMode::kPasswordOnly))) {
    out.giveUp = kConnectionAttemptFailed;
    return out;
  }
  // Either side expecting a key the other lacks is a mismatch; a server that
  // drops its key never talks a client expecting one into clear text.
  if (keyPair != expectedKey.has_value()) {
    out.giveUp = kPublicKeyMismatch;
    return out;
  }
  state.serverNonce = challenge.nonce;
  if (!random(state.clientNonce.data(), state.clientNonce.size())) {
    out.giveUp = kConnectionAttemptFailed;
    return out;
  }
  HandshakeMessage auth;
  auth.type = HandshakeType::kAuth;
  auth.echo = state.serverNonce;
  auth.nonce = state.clientNonce;
  auth.keyed = keyPair;
  if (keyPair) {
    KeyPair ephemeral;
    SessionKeys keys;
    Key shared;
    if (!generateKeyPair(ephemeral)) {
      out.giveUp = kConnectionAttemptFailed;
      return out;
    }
    // The transcript uses the key the client expects, not one sent by the server, so a server
    // holding another key derives other keys and its proofs fail.
    state.transcript = handshakeTranscript(state.serverNonce, state.clientNonce, ephemeral.publicKey, *expectedKey);
    // If agree fails, deriveSessionKeys is never called, because && stops at the first false.
    const bool agreed = agree(ephemeral.privateKey, *expectedKey, shared) &&
                        deriveSessionKeys(shared, state.transcript, keys);
    cleanse(shared);
    cleanse(ephemeral.privateKey);
    if (!agreed) {
      out.giveUp = kPublicKeyMismatch;
      return out;
    }
    auth.ephemeral = ephemeral.publicKey;
    auth.keyProof = handshakeProof(keys.confirm, kKeyLabel, state.transcript);
    // The confirm key is kept so that acceptProves can check the server's key proof later.
    state.confirm = keys.confirm;
    out.keys = keys;
  } else {
    const Key none{};
    state.transcript = handshakeTranscript(state.serverNonce, state.clientNonce, none, none);
  }
  auth.passwordProof = handshakeProof(password, kAuthLabel, state.transcript);
  out.auth = writeHandshakeMessage(auth);
  return out;
}

bool acceptProves(const HandshakeState& state, const HandshakeMessage& accept, bool keyed,
                  std::span<const uint8_t> password) {
  // keyed must match the client's own mode, so a keyed client never accepts an accept without a
  // key proof.
  return accept.type == HandshakeType::kAccept && accept.keyed == keyed &&
         sameBytes(handshakeProof(password, kAcceptLabel, state.transcript), accept.passwordProof) &&
         (!keyed || sameBytes(handshakeProof(state.confirm, kAcceptLabel, state.transcript), accept.keyProof));
}

}  // namespace netkit

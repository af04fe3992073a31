#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace netkit {

// X25519 keys and the 32-byte values derived from them.
inline constexpr size_t kKeyBytes = 32;
using Key = std::array<uint8_t, kKeyBytes>;

// A server's long-term key pair.
struct KeyPair {
  Key publicKey{};
  Key privateKey{};
};

// The public half of an X25519 private key; false when OpenSSL refuses it.
bool derivePublicKey(const Key& privateKey, Key& publicKey);
// A fresh key pair (a client's ephemeral key for one handshake).
bool generateKeyPair(KeyPair& out);
// X25519 agreement; false for a public key of small order (all-zero result).
bool agree(const Key& privateKey, const Key& peerPublic, Key& shared);

// A private key made ready once for many agreements (a server's static key):
// each agreement then costs about half as much as agree().
class PreparedKey {
 public:
  PreparedKey() = default;
  explicit PreparedKey(const Key& privateKey);
  ~PreparedKey();
  PreparedKey(PreparedKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  PreparedKey& operator=(PreparedKey&& other) noexcept;
  PreparedKey(const PreparedKey&) = delete;
  PreparedKey& operator=(const PreparedKey&) = delete;

  bool valid() const { return key_ != nullptr; }
  // As agree() with this private key.
  bool agree(const Key& peerPublic, Key& shared) const;

 private:
  evp_pkey_st* key_ = nullptr;
};

// Parses 64 hex digits (surrounding white space ignored).
bool keyFromHex(std::string_view text, Key& out);
std::string keyToHex(const Key& key);
// A key setting: 64 hex digits, or the path of a regular file of at most
// kMaxKeyFileBytes holding either the 32 raw bytes or 64 hex digits. Never
// waits (a named pipe is refused). On failure `error` says why, naming the
// file and the system's reason.
inline constexpr uint64_t kMaxKeyFileBytes = 1024;
bool loadKeySetting(std::string_view setting, Key& out, std::string& error);

// The built-in key pair's halves (netkit/defaults.h).
Key builtInServerPrivateKey();
Key builtInServerPublicKey();

// What one key agreement yields: a key for each direction and a key that
// proves possession of the shared secret.
struct SessionKeys {
  Key clientToServer{};
  Key serverToClient{};
  Key confirm{};
};

// Everything both ends saw of the handshake, hashed: the server's nonce, the
// client's nonce, the client's ephemeral key and the server's static key.
Key handshakeTranscript(std::span<const uint8_t> serverNonce, std::span<const uint8_t> clientNonce,
                        const Key& clientEphemeral, const Key& serverStatic);
// HKDF-SHA256 over the shared secret, salted with the transcript.
bool deriveSessionKeys(const Key& shared, const Key& transcript, SessionKeys& out);
// HMAC-SHA256(key, label || transcript).
Key handshakeProof(std::span<const uint8_t> key, std::string_view label, const Key& transcript);
// The same into `out`; false when it could not be computed (e.g. no memory).
bool computeHandshakeProof(std::span<const uint8_t> key, std::string_view label, const Key& transcript, Key& out);

// Seals and opens the datagrams of one connection with ChaCha20-Poly1305.
// Sealed form: 8-byte big-endian counter, ciphertext, 16-byte tag; the
// caller's clear prefix is authenticated too. Each direction counts its
// datagrams from 1 (the nonce); the receiver keeps a sliding window of the
// counters it has accepted and refuses repeats and anything older.
class SecureChannel {
 public:
  static constexpr size_t kCounterBytes = 8;
  static constexpr size_t kTagBytes = 16;
  static constexpr size_t kOverhead = kCounterBytes + kTagBytes;
  static constexpr uint64_t kReplayWindow = 1024;
  // Longest clear prefix a datagram may have.
  static constexpr size_t kMaxPrefixBytes = 2;

  SecureChannel(const Key& sendKey, const Key& receiveKey);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  bool valid() const { return sealer_ && opener_; }

  // Seals the concatenation of `parts` into out (room for their size plus
  // kOverhead); returns the sealed size, 0 on failure.
  size_t seal(std::span<const uint8_t> prefix, std::span<const std::span<const uint8_t>> parts, uint8_t* out);
  // Opens a sealed body into out (room for its size); returns the clear size,
  // or -1 when it is forged, damaged, repeated or too old.
  long open(std::span<const uint8_t> prefix, std::span<const uint8_t> sealed, uint8_t* out);

  uint64_t sent() const { return sendCounter_; }

 private:
  bool replayed(uint64_t counter) const;
  void accept(uint64_t counter);

  evp_cipher_ctx_st* sealer_ = nullptr;
  evp_cipher_ctx_st* opener_ = nullptr;
  uint64_t sendCounter_ = 0;
  uint64_t highest_ = 0;
  std::array<uint64_t, kReplayWindow / 64> seen_{};
};

}  // namespace netkit

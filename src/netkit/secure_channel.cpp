/*
 * Provides the connection cryptography on top of OpenSSL. X25519 keys are generated, derived,
 * parsed from hex or a key file and agreed, and an all-zero shared secret is refused. A SHA-256
 * transcript and HKDF turn an agreement into three session keys, and HMAC-SHA256 proofs are
 * computed over a label and the transcript. SecureChannel seals and opens single datagrams with
 * ChaCha20-Poly1305 in the cipher's TLS record mode, using an 8-byte big-endian counter and a
 * bitmap replay window. A counter is recorded only after its tag checks.
 */
#include "netkit/secure_channel.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "netkit/defaults.h"
#include "platform/small_file.h"

namespace netkit {
namespace {

// Deleters that let unique_ptr free OpenSSL keys and contexts on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Value 0 to 15 of a hex digit in either case, -1 otherwise; for example 'B' gives 11.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The nonce is the counter, big-endian, behind four zero bytes: the cipher
// is keyed with an all-zero fixed nonce and each datagram's record header
// (below) mixes its counter in.
constexpr uint8_t kFixedNonce[12] = {};

// Keys one direction's context; on a failed init the partial context is freed and null is returned
// (EVP_CIPHER_CTX_free ignores null).
EVP_CIPHER_CTX* cipherFor(const Key& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), kFixedNonce, encrypt ? 1 : 0) == 1)
    return ctx;
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}

// Each datagram is sealed as one record in the cipher's record mode (one
// call per datagram instead of five; small datagrams cost half as much).
// Its 13-byte header is the authenticated clear part: the counter (which
// also makes the nonce), the prefix's size, the prefix right-aligned in two
// bytes, and the body's size (for opening: with the tag, which the cipher
// takes off before authenticating it). False for a prefix or body too long.
constexpr size_t kRecordHeaderBytes = EVP_AEAD_TLS1_AAD_LEN;

// Header bytes 0-7 hold the counter, byte 8 the prefix size, the prefix ends at byte 10, and bytes
// 11-12 hold bodySize big-endian. For example, a one-byte prefix lands in byte 10, and bodySize
// 300 gives header[11]=1 and header[12]=44.
bool setRecordHeader(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> prefix, const uint8_t* counter, size_t bodySize) {
  if (prefix.size() > SecureChannel::kMaxPrefixBytes || bodySize > 0xFFFF) return false;
  uint8_t header[kRecordHeaderBytes] = {};
  std::memcpy(header, counter, SecureChannel::kCounterBytes);
  header[8] = static_cast<uint8_t>(prefix.size());
  if (!prefix.empty()) std::memcpy(header + 11 - prefix.size(), prefix.data(), prefix.size());
  header[11] = static_cast<uint8_t>(bodySize >> 8);
  header[12] = static_cast<uint8_t>(bodySize);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, header, sizeof header),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

}  // namespace

// Rebuilds the X25519 key from the private bytes and reads its public half back; false when
// OpenSSL refuses the key or the length is not kKeyBytes.
bool derivePublicKey(const Key& privateKey, Key& publicKey) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  size_t length = publicKey.size();
  return key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) == 1 && length == kKeyBytes;
}

// The raw key is wrapped only after keygen succeeds, so every path frees what it made. True only
// when both halves come out kKeyBytes long.
bool generateKeyPair(KeyPair& out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return false;
  PkeyPtr key(raw);
  size_t pub = kKeyBytes;
  size_t priv = kKeyBytes;
  return EVP_PKEY_get_raw_public_key(key.get(), out.publicKey.data(), &pub) == 1 &&
         EVP_PKEY_get_raw_private_key(key.get(), out.privateKey.data(), &priv) == 1 && pub == kKeyBytes &&
         priv == kKeyBytes;
}

// One-shot form that parses the private key on each call; a kept PreparedKey parses it once for
// repeated agreements.
bool agree(const Key& privateKey, const Key& peerPublic, Key& shared) {
  return PreparedKey(privateKey).agree(peerPublic, shared);
}

// key_ stays null when OpenSSL rejects the bytes; agree then returns false.
PreparedKey::PreparedKey(const Key& privateKey)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size())) {}

PreparedKey::~PreparedKey() { EVP_PKEY_free(key_); }

// Frees its own key, then takes the other's and nulls it, so the moved-from destructor frees
// nothing.
PreparedKey& PreparedKey::operator=(PreparedKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

// False for an unparsable peer key, any derive failure, a wrong length, or an all-zero secret.
bool PreparedKey::agree(const Key& peerPublic, Key& shared) const {
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!key_ || !theirs) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  size_t length = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kKeyBytes)
    return false;
  // A small-order public key forces an all-zero secret; refuse it.
  uint8_t any = 0;
  // The OR of all bytes is zero only when every byte is zero.
  for (uint8_t b : shared) any |= b;
  return any != 0;
}

// Wants exactly two digits per byte after trimming, high nibble first: "a5" gives 10<<4|5 = 165.
// On a bad digit, the bytes before it have already been written to out.
bool keyFromHex(std::string_view text, Key& out) {
  text = trim(text);
  if (text.size() != 2 * kKeyBytes) return false;
  for (size_t i = 0; i < kKeyBytes; ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Lowercase, high nibble first, so keyFromHex(keyToHex(k)) yields k again.
std::string keyToHex(const Key& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The setting is tried as hex first, then as a path. error is set only when false is returned.
bool loadKeySetting(std::string_view setting, Key& out, std::string& error) {
  if (keyFromHex(setting, out)) return true;
  const std::string path(setting);
  platform::SmallFile file = platform::readSmallFile(path, kMaxKeyFileBytes);
  if (file.status != platform::SmallFile::kRead) {
    error = "neither 64 hex digits nor a readable key file: " + path + " (" + file.fault + ")";
    return false;
  }
  bool read = false;
  // A file of exactly kKeyBytes bytes is taken as raw key bytes. Any other size is parsed as hex,
  // which is trimmed, so 64 digits plus a newline still load.
  if (file.text.size() == kKeyBytes) {
    std::copy(file.text.begin(), file.text.end(), out.begin());
    read = true;
  } else {
    read = keyFromHex(file.text, out);
  }
  // The file's copy of the private key goes as the caller's does.
  OPENSSL_cleanse(file.text.data(), file.text.size());
  if (!read) error = "the key file " + path + " holds neither 32 bytes nor 64 hex digits";
  return read;
}

Key builtInServerPrivateKey() {
  Key key{};
  keyFromHex(kDefaultServerPrivateKeyHex, key);
  return key;
}

Key builtInServerPublicKey() {
  Key key{};
  keyFromHex(kDefaultServerPublicKeyHex, key);
  return key;
}

// Hashes the label, server nonce, client nonce, client ephemeral key and server static key in that
// order. Both sides must feed the same bytes in the same order, or their session keys and proofs
// differ.
Key handshakeTranscript(std::span<const uint8_t> serverNonce, std::span<const uint8_t> clientNonce,
                        const Key& clientEphemeral, const Key& serverStatic) {
  static constexpr std::string_view kLabel = "netkit-x25519-chacha20poly1305";
  Key out{};
  unsigned length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size());
    EVP_DigestUpdate(ctx, serverNonce.data(), serverNonce.size());
    EVP_DigestUpdate(ctx, clientNonce.data(), clientNonce.size());
    EVP_DigestUpdate(ctx, clientEphemeral.data(), clientEphemeral.size());
    EVP_DigestUpdate(ctx, serverStatic.data(), serverStatic.size());
    EVP_DigestFinal_ex(ctx, out.data(), &length);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// HKDF-SHA256 uses the transcript as salt, the shared secret as key and a fixed info string. Its
// 96 bytes are split in order into clientToServer, serverToClient and confirm. okm is wiped on
// both outcomes, and out is written only on success.
bool deriveSessionKeys(const Key& shared, const Key& transcript, SessionKeys& out) {
  static constexpr std::string_view kInfo = "netkit session keys";
  uint8_t okm[3 * kKeyBytes];
  size_t length = sizeof okm;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), transcript.data(), static_cast<int>(transcript.size())) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.data(), static_cast<int>(shared.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo.data()),
                                              static_cast<int>(kInfo.size())) == 1 &&
                  EVP_PKEY_derive(ctx.get(), okm, &length) == 1 && length == sizeof okm;
  if (ok) {
    std::copy(okm, okm + kKeyBytes, out.clientToServer.begin());
    std::copy(okm + kKeyBytes, okm + 2 * kKeyBytes, out.serverToClient.begin());
    std::copy(okm + 2 * kKeyBytes, okm + 3 * kKeyBytes, out.confirm.begin());
  }
  OPENSSL_cleanse(okm, sizeof okm);
  return ok;
}

// HMAC-SHA256 keyed by key over the label followed by the transcript. An empty key passes a
// one-byte dummy, so HMAC gets a non-null pointer with length 0.
bool computeHandshakeProof(std::span<const uint8_t> key, std::string_view label, const Key& transcript, Key& out) {
  std::vector<uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), transcript.begin(), transcript.end());
  out = Key{};
  unsigned length = static_cast<unsigned>(out.size());
  static const uint8_t kNoKey = 0;
  return HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), message.data(),
              message.size(), out.data(), &length) != nullptr &&
         length == out.size();
}

// Same as computeHandshakeProof without its success flag.
Key handshakeProof(std::span<const uint8_t> key, std::string_view label, const Key& transcript) {
  Key out{};
  computeHandshakeProof(key, label, transcript, out);
  return out;
}

// ---- SecureChannel -----------------------------------------------------------

SecureChannel::SecureChannel(const Key& sendKey, const Key& receiveKey)
    : sealer_(cipherFor(sendKey, true)), opener_(cipherFor(receiveKey, false)) {}

// Both contexts may be null after a failed init; freeing null needs no check.
SecureChannel::~SecureChannel() {
  EVP_CIPHER_CTX_free(sealer_);
  EVP_CIPHER_CTX_free(opener_);
}

// out needs room for kCounterBytes plus all parts plus kTagBytes. The result is laid out as
// counter, ciphertext, then tag, and 0 means failure. The counter is incremented first, so the
// first datagram carries 1 and counter 0, which open refuses, is never sent. A failed seal still
// uses up its counter. For example, parts of 3 and 5 bytes return 8 + 8 + kTagBytes.
size_t SecureChannel::seal(std::span<const uint8_t> prefix, std::span<const std::span<const uint8_t>> parts,
                           uint8_t* out) {
  if (!valid()) return 0;
  // Gathered first and sealed in place, the tag written behind.
  uint8_t* body = out + kCounterBytes;
  size_t clear = 0;
  for (std::span<const uint8_t> part : parts) {
    if (!part.empty()) std::memcpy(body + clear, part.data(), part.size());
    clear += part.size();
  }
  const uint64_t counter = ++sendCounter_;
  // Big-endian: byte 0 holds bits 56-63, so counter 1 is seven zero bytes then 01.
  for (size_t i = 0; i < kCounterBytes; ++i) out[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  int length = 0;
  // In record mode the update is given room for the tag as well, and writes it behind the
  // ciphertext. Any other output length counts as failure.
  if (!setRecordHeader(sealer_, prefix, out, clear) ||
      EVP_EncryptUpdate(sealer_, body, &length, body, static_cast<int>(clear + kTagBytes)) != 1 ||
      static_cast<size_t>(length) != clear + kTagBytes)
    return 0;
  return kCounterBytes + clear + kTagBytes;
}

// Any counter above highest_ is new. Counter 0 and counters a whole window or more behind are
// refused. Otherwise the answer is the counter's bit, at word (c/64) mod size, bit c mod 64; these
// places are reused as the window slides.
bool SecureChannel::replayed(uint64_t counter) const {
  if (counter == 0) return true;
  if (counter > highest_) return false;
  if (highest_ - counter >= kReplayWindow) return true;
  return (seen_[(counter / 64) % seen_.size()] >> (counter % 64)) & 1;
}

// Called only after the tag checked, so forged datagrams never move the window. Skipped counters'
// bits are cleared because their places last held counters one window earlier. A jump of a whole
// window or more clears everything at once instead of looping.
void SecureChannel::accept(uint64_t counter) {
  const auto clear = [this](uint64_t c) { seen_[(c / 64) % seen_.size()] &= ~(uint64_t{1} << (c % 64)); };
  if (counter > highest_) {
    // The window slides: the places of the counters it passes over are new.
    if (counter - highest_ >= kReplayWindow) {
      seen_.fill(0);
    } else {
      for (uint64_t c = highest_ + 1; c < counter; ++c) clear(c);
    }
    highest_ = counter;
  }
  seen_[(counter / 64) % seen_.size()] |= uint64_t{1} << (counter % 64);
}

// Returns the clear length, body minus kTagBytes, or -1. prefix must equal the one used to seal.
// The replay check runs before decryption, so repeats cost no cipher work.
long SecureChannel::open(std::span<const uint8_t> prefix, std::span<const uint8_t> sealed, uint8_t* out) {
  if (!valid() || sealed.size() < kOverhead) return -1;
  uint64_t counter = 0;
  // Reads the counter big-endian, mirroring seal.
  for (size_t i = 0; i < kCounterBytes; ++i) counter = counter << 8 | sealed[i];
  if (replayed(counter)) return -1;
  const size_t body = sealed.size() - kCounterBytes;
  int length = 0;
  // The cipher checks the tag in constant time and wipes the output when it
  // does not match.
  if (!setRecordHeader(opener_, prefix, sealed.data(), body) ||
      EVP_DecryptUpdate(opener_, out, &length, sealed.data() + kCounterBytes, static_cast<int>(body)) != 1 ||
      static_cast<size_t>(length) != body - kTagBytes)
    return -1;
  accept(counter);
  return length;
}

}  // namespace netkit

/*
 * Turns HandshakeMessage values into bytes and back. The first byte is the type, and each type
 * allows only fixed lengths; the keyed forms of auth and accept differ from the plain ones only in
 * length, which sets keyed. Parsing refuses any other length, so the field copies never read past
 * the span. Writing puts out the fields in the order parsing reads them.
 */
#include "netkit/handshake_message.h"

#include <algorithm>

namespace netkit {
namespace {

// Challenge: type, version and security bytes, then the nonce.
constexpr size_t kChallengeBytes = 3 + kHandshakeNonceBytes;
constexpr size_t kAuthBytes = 1 + 2 * kHandshakeNonceBytes + kKeyBytes;
constexpr size_t kKeyedAuthBytes = kAuthBytes + 2 * kKeyBytes;
constexpr size_t kAcceptBytes = 1 + kKeyBytes;
constexpr size_t kKeyedAcceptBytes = kAcceptBytes + kKeyBytes;

// Copies the next field out of the message and moves past it.
template <size_t N>
void take(std::span<const uint8_t>& from, std::array<uint8_t, N>& to) {
  // The caller must make sure from holds at least N bytes; the exact length checks in
  // parseHandshakeMessage ensure this.
  std::copy_n(from.begin(), N, to.begin());
  from = from.subspan(N);
}

template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& field) {
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::optional<HandshakeMessage> parseHandshakeMessage(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  HandshakeMessage m;
  std::span<const uint8_t> rest = bytes.subspan(1);
  switch (bytes[0]) {
    case static_cast<uint8_t>(HandshakeType::kChallenge):
      // The length is checked before rest is indexed, so rest[0] and rest[1] exist.
      if (bytes.size() != kChallengeBytes) return std::nullopt;
      m.type = HandshakeType::kChallenge;
      m.version = rest[0];
      m.security = rest[1];
      rest = rest.subspan(2);
      take(rest, m.nonce);
      return m;
    case static_cast<uint8_t>(HandshakeType::kAuth):
      if (bytes.size() != kAuthBytes && bytes.size() != kKeyedAuthBytes) return std::nullopt;
      m.type = HandshakeType::kAuth;
      // An auth of any other length was refused above, so one that is not keyed has exactly
      // kAuthBytes.
      m.keyed = bytes.size() == kKeyedAuthBytes;
      take(rest, m.echo);
      take(rest, m.nonce);
      if (m.keyed) {
        take(rest, m.ephemeral);
        take(rest, m.keyProof);
      }
      take(rest, m.passwordProof);
      return m;
    case static_cast<uint8_t>(HandshakeType::kAccept):
      if (bytes.size() != kAcceptBytes && bytes.size() != kKeyedAcceptBytes) return std::nullopt;
      m.type = HandshakeType::kAccept;
      m.keyed = bytes.size() == kKeyedAcceptBytes;
      take(rest, m.passwordProof);
      if (m.keyed) take(rest, m.keyProof);
      return m;
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> writeHandshakeMessage(const HandshakeMessage& m) {
  // version and security are written only for a challenge, and keyed alone decides whether the
  // optional fields appear.
  std::vector<uint8_t> out{static_cast<uint8_t>(m.type)};
  switch (m.type) {
    case HandshakeType::kChallenge:
      out.push_back(m.version);
      out.push_back(m.security);
      put(out, m.nonce);
      break;
    case HandshakeType::kAuth:
      put(out, m.echo);
      put(out, m.nonce);
      if (m.keyed) {
        put(out, m.ephemeral);
        put(out, m.keyProof);
      }
      put(out, m.passwordProof);
      break;
    case HandshakeType::kAccept:
      put(out, m.passwordProof);
      if (m.keyed) put(out, m.keyProof);
      break;
  }
  return out;
}

}  // namespace netkit

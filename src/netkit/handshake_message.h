#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "netkit/secure_channel.h"

namespace netkit {

// The kit's own handshake, carried reliably on ENet channel 0:
//   challenge (server): type, version, security mode, server nonce
//   auth (client):      type, server nonce echoed, client nonce, [ephemeral key,
//                       key proof,] password proof
//   accept (server):    type, password proof[, key proof]
// The bracketed fields are present when the challenge announced key-pair
// security; the message's length tells which form it is. The echo shows that
// the client received the challenge, whatever it proves after it: only then
// do the server's refusals count against its address.
enum class HandshakeType : uint8_t { kChallenge = 1, kAuth = 2, kAccept = 3 };
enum class SecurityMode : uint8_t { kPasswordOnly = 0, kKeyPair = 1 };

inline constexpr uint8_t kHandshakeVersion = 2;
// The labels of the proofs (handshakeProof), one for every role a proof
// plays: the client's password proof, the client's proof of the agreed key,
// and both of the server's proofs in the accept.
inline constexpr std::string_view kAuthLabel = "netkit-auth";
inline constexpr std::string_view kAcceptLabel = "netkit-accept";
inline constexpr std::string_view kKeyLabel = "netkit-key";
inline constexpr size_t kHandshakeNonceBytes = 16;
using HandshakeNonce = std::array<uint8_t, kHandshakeNonceBytes>;

struct HandshakeMessage {
  HandshakeType type = HandshakeType::kChallenge;
  uint8_t version = 0;                       // challenge
  uint8_t security = 0;                      // challenge: a SecurityMode, or unknown
  HandshakeNonce nonce{};                    // challenge: server's; auth: client's
  HandshakeNonce echo{};                     // auth: the challenge's nonce
  bool keyed = false;                        // auth and accept: the key-pair form
  Key ephemeral{};                           // keyed auth
  Key keyProof{};                            // keyed auth and accept
  Key passwordProof{};                       // auth and accept
};

// Reads one handshake message; nothing for anything malformed.
std::optional<HandshakeMessage> parseHandshakeMessage(std::span<const uint8_t> bytes);
std::vector<uint8_t> writeHandshakeMessage(const HandshakeMessage& message);

}  // namespace netkit

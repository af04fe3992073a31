#pragma once
// The kit's own handshake, step by step, without the transport: the server's
// challenge and its check of the client's answer, the client's answer and
// its check of the server's accept, and how a handshake that fails ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netkit/handshake_message.h"
#include "netkit/protocol.h"
#include "netkit/secure_channel.h"

namespace netkit {

// Why a connection ended, carried in ENet's disconnect data.
enum DisconnectCode : uint32_t {
  kCodeTimeout = 0,  // ENet's own: silence
  kCodeNotify = 1,
  kCodeIncompatible = 2,
  kCodeNoFreeConnections = 3,
  kCodeInvalidPassword = 4,
  kCodeIpRecentlyConnected = 5,
  kCodeKeyMismatch = 6,
  kCodeServerFailure = 7,  // the server could not complete the handshake (no memory, no randomness)
};

// What a client reports for an attempt the server ended with `code`.
MessageId noticeForRefusal(uint32_t code);

// Ways an incoming handshake ends without a connection.
enum class Ending : uint8_t {
  kNeverAnswered,     // the transport handshake was begun and not finished in time
  kSilent,            // no answer to the challenge in time
  kEvicted,           // its place in the room went to a newcomer
  kNotTheKit,         // its connect named another protocol
  kTooSoon,           // its address began a connection too recently
  kNoPlace,           // every incoming connection was taken when its transport handshake finished
  kForeignAnswer,     // its answer was not made from our challenge
  kIncompatible,      // its answer was of the other security mode
  kBadKey,            // its key allows no agreement (a point of small order)
  kKeyMismatch,       // it agreed keys with another server's key
  kWrongPassword,
  kServerFailure,     // the server could not go on (no memory, no randomness)
  kNoFreeConnection,  // it proved everything, but every connection is taken
};

// How the client hears of an ending: not at all (a transport handshake is
// simply forgotten), once (the place is free at once), or reliably (the
// place is kept until the notice is acknowledged or a short time-out).
struct Refusal {
  enum class Told : uint8_t { kNot, kOnce, kReliably };
  Told told;
  uint32_t code;
};
Refusal refusalFor(Ending ending);

// Fills `out` with unpredictable bytes; false when the system has none, and
// then nothing may be made of them.
using RandomSource = bool (*)(uint8_t* out, size_t length);
bool systemRandom(uint8_t* out, size_t length);

// A server's key pair, made ready for many agreements.
struct ServerIdentity {
  KeyPair keys;
  PreparedKey agreement;
};

// What both roles keep of one handshake.
struct HandshakeState {
  HandshakeNonce serverNonce{};
  HandshakeNonce clientNonce{};
  // The transcript hash, and (client side) the key proving the agreement.
  Key transcript{};
  Key confirm{};
};

// ---- server ----

// The challenge to send, its nonce kept in `state`; nothing when no nonce
// could be made.
std::optional<std::vector<uint8_t>> makeChallenge(HandshakeState& state, const ServerIdentity* identity,
                                                  RandomSource random = systemRandom);

// Checks the client's answer. Nothing when it proves what it must: then
// `accept` is the message to send and `keys` (secured servers) the session
// keys. A kForeignAnswer is one that does not echo the challenge; every
// other ending comes from a client that received it.
struct Acceptance {
  std::vector<uint8_t> accept;
  std::optional<SessionKeys> keys;
};
std::optional<Ending> checkAuth(HandshakeState& state, const HandshakeMessage& auth, const ServerIdentity* identity,
                                std::span<const uint8_t> password, Acceptance& out);
// Whether an answer echoes our challenge: its sender received it (checkAuth
// ends any other with kForeignAnswer).
bool echoesChallenge(const HandshakeState& state, const HandshakeMessage& auth);

// ---- client ----

// The answer to a server's challenge, or the notice to give up with
// (kConnectionAttemptFailed, kPublicKeyMismatch). expectedKey: the server's
// public key the client expects, nothing when it expects none.
struct ChallengeAnswer {
  std::vector<uint8_t> auth;
  uint8_t giveUp = 0;
  std::optional<SessionKeys> keys;
};
ChallengeAnswer answerChallenge(HandshakeState& state, const HandshakeMessage& challenge,
                                const std::optional<Key>& expectedKey, std::span<const uint8_t> password,
                                RandomSource random = systemRandom);

// Whether the server's accept proves the password (and the key, keyed).
bool acceptProves(const HandshakeState& state, const HandshakeMessage& accept, bool keyed,
                  std::span<const uint8_t> password);

}  // namespace netkit

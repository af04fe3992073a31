// The kit's handshake steps without a transport: how the server's check of
// each kind of answer ends, and that neither side makes secrets without
// randomness.
#include "netkit/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace netkit {
namespace {

// The server always checks answers against this password; only the rows using "another" give the
// client something different.
const std::string kPassword = "the password both ends were given";

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A randomness source that fails every request, so any step that needs fresh bytes must fail.
bool noRandomness(uint8_t*, size_t) { return false; }

// Builds a keyed server identity from the built-in key pair. The agreement key is prepared from
// the same private key, so all three parts belong together.
ServerIdentity builtInIdentity() {
  ServerIdentity identity;
  identity.keys.privateKey = builtInServerPrivateKey();
  identity.keys.publicKey = builtInServerPublicKey();
  identity.agreement = PreparedKey(identity.keys.privateKey);
  return identity;
}

TEST(Handshake, TheServersCheckEndsEachKindOfAnswerItsOwnWay) {
  const ServerIdentity identity = builtInIdentity();
  KeyPair other;
  ASSERT_TRUE(generateKeyPair(other));
  // All zero except its first byte. The "small order" row puts it in place of the client's
  // ephemeral key and expects the server to end with kBadKey.
  Key smallOrder{};
  smallOrder[0] = 1;
  // One answer per row. An empty ending means the server must accept and the client must then take
  // the accept as proof.
  struct Row {
    const char* answer;
    bool serverKeyed;
    bool clientKeyed;
    Key expected;  // the server key the client expects, when keyed
    std::string password;
    // When set, it changes the parsed answer after the client made it and before the server checks
    // it, so only the server's check can catch the change.
    void (*tamper)(HandshakeMessage& auth, const Key& smallOrder);
    std::optional<Ending> ending;
  } rows[] = {
      {"right, keyed", true, true, builtInServerPublicKey(), kPassword, nullptr, std::nullopt},
      {"right, password only", false, false, {}, kPassword, nullptr, std::nullopt},
      {"challenge not echoed", true, true, builtInServerPublicKey(), kPassword,
       [](HandshakeMessage& auth, const Key&) { auth.echo[0] ^= 1; }, Ending::kForeignAnswer},
      {"keyed answer to a password-only server", false, true, builtInServerPublicKey(), kPassword, nullptr,
       Ending::kIncompatible},
      {"password-only answer to a keyed server", true, false, {}, kPassword, nullptr, Ending::kIncompatible},
      {"key of small order", true, true, builtInServerPublicKey(), kPassword,
       [](HandshakeMessage& auth, const Key& point) { auth.ephemeral = point; }, Ending::kBadKey},
      {"agreed with another server's key", true, true, other.publicKey, kPassword, nullptr, Ending::kKeyMismatch},
      {"wrong password, keyed", true, true, builtInServerPublicKey(), "another", nullptr, Ending::kWrongPassword},
      {"wrong password", false, false, {}, "another", nullptr, Ending::kWrongPassword},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // A null identity makes the server challenge in password-only mode.
    const ServerIdentity* served = row.serverKeyed ? &identity : nullptr;
    HandshakeState server;
    const auto challengeBytes = makeChallenge(server, served);
    ASSERT_TRUE(challengeBytes);
    auto challenge = parseHandshakeMessage(*challengeBytes);
    ASSERT_TRUE(challenge);
    // The client answers as the mode it believes in.
    challenge->security = static_cast<uint8_t>(row.clientKeyed ? SecurityMode::kKeyPair : SecurityMode::kPasswordOnly);
    HandshakeState client;
    // A client that believes in key pairs is given the server key it expects; a password-only
    // client is given none.
    const std::optional<Key> expected = row.clientKeyed ? std::optional<Key>(row.expected) : std::nullopt;
    const ChallengeAnswer answer = answerChallenge(client, *challenge, expected, bytesOf(row.password));
    // A giveUp of 0 means the client did answer. Every row must get this far, since the failures
    // under test are the server's.
    ASSERT_EQ(answer.giveUp, 0);
    auto auth = parseHandshakeMessage(answer.auth);
    ASSERT_TRUE(auth);
    if (row.tamper) row.tamper(*auth, smallOrder);

    Acceptance acceptance;
    // The server is always given the right password, so a wrong password can come only from the
    // client's answer.
    EXPECT_EQ(checkAuth(server, *auth, served, bytesOf(kPassword), acceptance), row.ending);
    if (!row.ending) {
      const auto accept = parseHandshakeMessage(acceptance.accept);
      ASSERT_TRUE(accept);
      // The client checks that the accept proves the server knows the same password, in the mode
      // the server actually used.
      EXPECT_TRUE(acceptProves(client, *accept, row.serverKeyed, bytesOf(row.password)));
      // Session keys exist only when the server was keyed; a password-only handshake yields none.
      ASSERT_EQ(acceptance.keys.has_value(), row.serverKeyed);
      if (row.serverKeyed) {
        // Both ends must have derived the same key for the client's direction.
        EXPECT_EQ(acceptance.keys->clientToServer, answer.keys->clientToServer);
      }
    }
  }
}

TEST(Handshake, NoRandomnessNoHandshake) {
  // No nonce may be made up: the server cannot challenge, and a client gives up.
  HandshakeState server;
  // Without randomness there is no challenge. The same server state then still makes one with the
  // default source, so the failure left nothing broken.
  EXPECT_FALSE(makeChallenge(server, nullptr, noRandomness));
  ASSERT_TRUE(makeChallenge(server, nullptr));
  const auto challenge = parseHandshakeMessage(*makeChallenge(server, nullptr));
  ASSERT_TRUE(challenge);
  HandshakeState client;
  // The client cannot make its own nonce, so it gives up with kConnectionAttemptFailed rather than
  // answering.
  EXPECT_EQ(answerChallenge(client, *challenge, std::nullopt, bytesOf(kPassword), noRandomness).giveUp,
            kConnectionAttemptFailed);
  // The same client state answers once randomness works again.
  EXPECT_EQ(answerChallenge(client, *challenge, std::nullopt, bytesOf(kPassword)).giveUp, 0);
}

TEST(Handshake, AClientAnswersOnlyAChallengeOfItsOwnVersionAndKnownSecurity) {
  HandshakeState server;
  const auto made = makeChallenge(server, nullptr);
  ASSERT_TRUE(made);
  const auto challenge = parseHandshakeMessage(*made);
  ASSERT_TRUE(challenge);
  const struct {
    const char* kind;
    uint8_t version;
    uint8_t security;
    bool answered;
  } rows[] = {
      {"ours", kHandshakeVersion, challenge->security, true},
      {"an older version", static_cast<uint8_t>(kHandshakeVersion - 1), challenge->security, false},
      {"a newer version", static_cast<uint8_t>(kHandshakeVersion + 1), challenge->security, false},
      {"an unknown security mode", kHandshakeVersion, 0x7F, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    // Each row alters a fresh copy of one real challenge, so only its version or security byte
    // differs.
    HandshakeMessage altered = *challenge;
    altered.version = row.version;
    altered.security = row.security;
    HandshakeState client;
    const ChallengeAnswer answer = answerChallenge(client, altered, std::nullopt, bytesOf(kPassword));
    // A refused challenge sets giveUp and leaves the answer empty; an accepted one does the
    // opposite, and both halves are checked.
    EXPECT_EQ(answer.giveUp, row.answered ? 0 : kConnectionAttemptFailed);
    EXPECT_EQ(answer.auth.empty(), !row.answered);
  }
}

}  // namespace
}  // namespace netkit

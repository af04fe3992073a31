/*
 * Tests for the secure datagram channel and its supporting pieces. Both ends of one connection are
 * built from a key agreement between a fresh client key pair and the built-in server key.
 * Datagrams sealed on one end are then opened on the other, checking forgeries, a changed clear
 * prefix, replays and the counter window. Key settings are loaded from hex text or from files,
 * with each refusal's error message checked exactly. Handshake messages in every form are written,
 * parsed back and refused at any other length.
 */
#include "netkit/secure_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "netkit/handshake_message.h"

using namespace netkit;

namespace {

// Both ends of one connection after a key agreement.
struct ChannelPair {
  // Kept on the pair so a test can build a fresh server channel with the same keys, as the replay
  // table does for each of its rows.
  SessionKeys keys;
  std::unique_ptr<SecureChannel> client;
  std::unique_ptr<SecureChannel> server;
  // Runs a whole agreement in the constructor: the client's ephemeral key against the built-in
  // server public key, and the server's private key against the ephemeral public key. Both must
  // give the same secret before the session keys are derived from it and the transcript.
  ChannelPair() {
    KeyPair ephemeral;
    EXPECT_TRUE(generateKeyPair(ephemeral));
    // The same nonce stands for both sides' nonces, so the transcript depends only on it and the
    // two public keys.
    const HandshakeNonce nonce{1, 2, 3};
    const Key transcript = handshakeTranscript(nonce, nonce, ephemeral.publicKey, builtInServerPublicKey());
    Key clientShared, serverShared;
    EXPECT_TRUE(agree(ephemeral.privateKey, builtInServerPublicKey(), clientShared));
    EXPECT_TRUE(agree(builtInServerPrivateKey(), ephemeral.publicKey, serverShared));
    EXPECT_EQ(clientShared, serverShared);
    EXPECT_TRUE(deriveSessionKeys(clientShared, transcript, keys));
    // Each constructor takes its sending key first and its receiving key second, which is why the
    // server's pair is the client's pair swapped.
    client = std::make_unique<SecureChannel>(keys.clientToServer, keys.serverToClient);
    server = std::make_unique<SecureChannel>(keys.serverToClient, keys.clientToServer);
  }
};

// The clear header that both helpers bind into every datagram, so only a deliberate change of
// prefix (the second test) makes the two ends disagree.
const uint8_t kPrefix[2] = {0x40, 0x01};

// Splits the body into two spans to exercise gathered input: 7 bytes go as 3 then 4, and an empty
// body goes as two empty spans. The buffer is sized for the largest result and then shrunk to what
// seal returns, which is 0 when it refuses.
std::vector<uint8_t> seal(SecureChannel& channel, const std::vector<uint8_t>& clear) {
  std::vector<uint8_t> out(clear.size() + SecureChannel::kOverhead);
  const std::span<const uint8_t> parts[] = {{clear.data(), clear.size() / 2},
                                            {clear.data() + clear.size() / 2, clear.size() - clear.size() / 2}};
  out.resize(channel.seal(kPrefix, parts, out.data()));
  return out;
}

// Returns the opened length, or -1 on refusal. The output buffer is as long as the datagram, which
// is always enough because opening removes the overhead. The body is copied out only on success.
long open(SecureChannel& channel, const std::vector<uint8_t>& sealed, std::vector<uint8_t>* clear = nullptr) {
  std::vector<uint8_t> out(sealed.size());
  const long n = channel.open(kPrefix, sealed, out.data());
  if (clear && n >= 0) *clear = {out.begin(), out.begin() + n};
  return n;
}

}  // namespace

TEST(SecureChannel, SealedDatagramsOpenOnceOnTheOtherEndOnly) {
  ChannelPair pair;
  const std::vector<uint8_t> clear = {1, 2, 3, 4, 5, 6, 7};
  const auto sealed = seal(*pair.client, clear);
  ASSERT_EQ(sealed.size(), clear.size() + SecureChannel::kOverhead);
  // The client's receiving key is the server-to-client key, so it cannot open what it sealed
  // itself.
  EXPECT_EQ(open(*pair.client, sealed), -1);  // not with our own sending key
  std::vector<uint8_t> opened;
  ASSERT_EQ(open(*pair.server, sealed, &opened), static_cast<long>(clear.size()));
  EXPECT_EQ(opened, clear);
  EXPECT_EQ(open(*pair.server, sealed), -1);  // a replay

  auto forged = seal(*pair.client, clear);
  // Index kCounterBytes is the first byte after the counter.
  forged[SecureChannel::kCounterBytes] ^= 1;
  EXPECT_EQ(open(*pair.server, forged), -1);
  auto otherPrefix = seal(*pair.client, clear);
  std::vector<uint8_t> out(otherPrefix.size());
  const uint8_t prefix[2] = {0x40, 0x02};  // the clear header is bound too
  EXPECT_EQ(pair.server->open(prefix, otherPrefix, out.data()), -1);
  // A datagram one byte shorter than the fixed overhead cannot hold a counter and tag, so it is
  // refused.
  EXPECT_EQ(open(*pair.server, std::vector<uint8_t>(SecureChannel::kOverhead - 1)), -1);
}

TEST(SecureChannel, AnyAlteredByteIsRefusedAndEmptyBodiesRoundTrip) {
  ChannelPair pair;
  const std::vector<uint8_t> clear = {9, 8, 7, 6, 5};
  // Counter, ciphertext and tag alike: each flipped bit fails, and the
  // untouched datagram still opens afterwards (a refusal accepts nothing).
  const auto sealed = seal(*pair.client, clear);
  // Each pass copies the sealed datagram again, so exactly one byte differs from it.
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto altered = sealed;
    altered[i] ^= 0x10;
    EXPECT_EQ(open(*pair.server, altered), -1) << "byte " << i;
  }
  std::vector<uint8_t> opened;
  // The original still opens after every altered copy, which shows that a refused datagram does
  // not mark its counter as seen.
  ASSERT_EQ(open(*pair.server, sealed, &opened), static_cast<long>(clear.size()));
  EXPECT_EQ(opened, clear);

  // An empty body yields a datagram of exactly kOverhead bytes. It opens to length 0, which is
  // distinct from the refusal value -1.
  const auto empty = seal(*pair.client, {});
  ASSERT_EQ(empty.size(), SecureChannel::kOverhead);
  EXPECT_EQ(open(*pair.server, empty), 0);

  // A clear prefix longer than the channel binds is refused, not cut.
  std::vector<uint8_t> out(clear.size() + SecureChannel::kOverhead);
  const uint8_t longPrefix[SecureChannel::kMaxPrefixBytes + 1] = {};
  const std::span<const uint8_t> parts[] = {clear};
  // seal signals refusal with 0, as shown by the all-zero prefix one byte past kMaxPrefixBytes.
  EXPECT_EQ(pair.client->seal(longPrefix, parts, out.data()), 0u);
}

TEST(SecureChannel, ReplayWindowTakesLateArrivalsOnceAndRefusesTheTooOld) {
  ChannelPair pair;
  std::vector<std::vector<uint8_t>> sealed;
  // Every datagram carries the same body, so only its counter sets it apart; index order is
  // sealing order.
  for (uint64_t i = 0; i < SecureChannel::kReplayWindow + 10; ++i) sealed.push_back(seal(*pair.client, {7}));
  // The newest first, then one late within the window, then one too old.
  EXPECT_GE(open(*pair.server, sealed[20]), 0);
  EXPECT_GE(open(*pair.server, sealed[5]), 0);
  EXPECT_EQ(open(*pair.server, sealed[5]), -1);
  // The newest is now index kReplayWindow+9, so index 6 lies kReplayWindow+3 positions behind it
  // and falls outside the window.
  EXPECT_GE(open(*pair.server, sealed.back()), 0);
  EXPECT_EQ(open(*pair.server, sealed[6]), -1);  // slid out of the window
  EXPECT_GE(open(*pair.server, sealed[sealed.size() - 2]), 0);
  EXPECT_EQ(open(*pair.server, sealed[sealed.size() - 2]), -1);
}

TEST(SecureChannel, ReplayWindowTable) {
  // Each row: counters arriving in this order, and whether each is taken.
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"in order", {{1, true}, {2, true}, {3, true}, {4, true}}},
      {"gap of 1", {{1, true}, {3, true}, {2, true}, {2, false}, {4, true}}},
      {"gap of 63", {{1, true}, {64, true}, {63, true}, {2, true}, {64, false}}},
      {"gap of 64", {{1, true}, {65, true}, {64, true}, {65, false}, {1, false}}},
      {"gap of 65", {{1, true}, {66, true}, {2, true}, {65, true}, {66, false}}},
      {"gap of 1000", {{1, true}, {1001, true}, {2, true}, {1000, true}, {1, false}, {1001, false}}},
      {"duplicates", {{1, true}, {1, false}, {2, true}, {2, false}, {1, false}}},
      {"old counters", {{1, true}, {1030, true}, {6, false}, {7, true}, {1029, true}, {7, false}}},
      // The window slides over 21..1032; 1029 shares its place with 5.
      {"a slide clears the places it passes", {{5, true}, {20, true}, {1033, true}, {1029, true}, {1029, false}}},
      {"far beyond the window", {{3, true}, {5000, true}, {3, false}, {3977, true}, {3976, false}}},
  };
  // The placeholder at index 0 makes the index equal the counter, as the client's first datagram
  // carries 1. All 5000 datagrams are sealed once and shared, while each row opens them on its own
  // new server channel with an empty window. By the rows, a counter is taken only while it is
  // fewer than 1024 below the newest: after 5000, counter 3977 (1023 below) is taken and 3976
  // (1024 below) is not.
  std::vector<std::vector<uint8_t>> sealed{{}};  // sealed[c] carries counter c
  ChannelPair pair;
  for (uint64_t c = 1; c <= 5000; ++c) sealed.push_back(seal(*pair.client, {static_cast<uint8_t>(c)}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SecureChannel server(pair.keys.serverToClient, pair.keys.clientToServer);
    for (const Step& step : row.steps) {
      // Taken means open returned a length, even 0.
      EXPECT_EQ(open(server, sealed[step.counter]) >= 0, step.accepted) << "counter " << step.counter;
    }
  }
}

TEST(SecureChannel, KeySettingsTakeHexOrAKeyFile) {
  Key key;
  std::string error;
  // The leading space and trailing newline around the hex show that surrounding whitespace is
  // accepted.
  EXPECT_TRUE(loadKeySetting(" " + keyToHex(builtInServerPrivateKey()) + "\n", key, error));
  EXPECT_EQ(key, builtInServerPrivateKey());
  Key derived;
  // Deriving the public half from the loaded private key must give the built-in public key.
  ASSERT_TRUE(derivePublicKey(key, derived));
  EXPECT_EQ(derived, builtInServerPublicKey());

  const std::string path = ::testing::TempDir() + "/netkit_key_setting";
  // Both file forms are tried: the 32 raw key bytes, and the same key as hex text with a newline.
  for (const std::string& content : {std::string(key.begin(), key.end()), keyToHex(key) + "\n"}) {
    std::ofstream(path, std::ios::binary) << content;
    Key loaded{};
    EXPECT_TRUE(loadKeySetting(path, loaded, error)) << error;
    EXPECT_EQ(loaded, key);
  }
  std::ofstream(path, std::ios::binary) << "short";
  EXPECT_FALSE(loadKeySetting(path, key, error));
  EXPECT_FALSE(loadKeySetting(path + ".missing", key, error));
  // 64 characters with one non-hex digit, which also names no file, so both readings fail.
  EXPECT_FALSE(loadKeySetting(std::string(63, 'a') + "g", key, error));
  std::remove(path.c_str());
}

// A key file is read only when it is a small regular file, without waiting
// for a writer or reading a device without end; the error names the file and
// the reason.
TEST(SecureChannel, KeyFilesThatCannotBeReadNameTheFileAndTheReason) {
  const std::string dir = ::testing::TempDir() + "/netkit_key_files";
  // Clears what an earlier run left behind, since mkfifo fails on an existing path.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/folder");
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  // One byte past kMaxKeyFileBytes is enough to be refused as too large.
  std::ofstream(dir + "/large", std::ios::binary) << std::string(kMaxKeyFileBytes + 1, 'a');
  std::ofstream(dir + "/short", std::ios::binary) << "short";
  // Files that cannot be read share this prefix, while a readable file with wrong contents gets
  // its own message, as in the last row.
  const std::string unreadable = "neither 64 hex digits nor a readable key file: ";
  const struct {
    std::string path;
    std::string error;
  } rows[] = {
      {dir + "/missing", unreadable + dir + "/missing (No such file or directory)"},
      {dir + "/folder", unreadable + dir + "/folder (it is a folder)"},
      {dir + "/pipe", unreadable + dir + "/pipe (it is a named pipe)"},
      {"/dev/zero", unreadable + "/dev/zero (it is a character device)"},
      {dir + "/large", unreadable + dir + "/large (it is larger than 1 KiB)"},
      {dir + "/short", "the key file " + dir + "/short holds neither 32 bytes nor 64 hex digits"},
  };
  for (const auto& row : rows) {
    Key key{};
    std::string error;
    EXPECT_FALSE(loadKeySetting(row.path, key, error)) << row.path;
    EXPECT_EQ(error, row.error);
  }
  std::filesystem::remove_all(dir);
}

TEST(SecureChannel, SmallOrderPublicKeysAreRefused) {
  Key shared;
  EXPECT_FALSE(agree(builtInServerPrivateKey(), Key{}, shared));
}

TEST(HandshakeMessage, EveryFormRoundTripsAndWrongLengthsAreRefused) {
  HandshakeMessage challenge;
  challenge.type = HandshakeType::kChallenge;
  challenge.version = kHandshakeVersion;
  challenge.security = 1;
  challenge.nonce = {9, 8, 7};
  HandshakeMessage auth;
  auth.type = HandshakeType::kAuth;
  auth.echo = {9, 8, 7};
  auth.nonce = {1};
  auth.passwordProof = {2};
  // The keyed forms copy the plain ones and add fields, so each form differs from its plain
  // sibling only by those fields.
  HandshakeMessage keyedAuth = auth;
  keyedAuth.keyed = true;
  keyedAuth.ephemeral = {3};
  keyedAuth.keyProof = {4};
  HandshakeMessage accept;
  accept.type = HandshakeType::kAccept;
  accept.passwordProof = {5};
  HandshakeMessage keyedAccept = accept;
  keyedAccept.keyed = true;
  keyedAccept.keyProof = {6};
  // Writing, parsing and writing again must give the same bytes. Dropping the last byte or adding
  // one more must both fail, so each form has an exact length.
  for (const HandshakeMessage& m : {challenge, auth, keyedAuth, accept, keyedAccept}) {
    const auto bytes = writeHandshakeMessage(m);
    const auto parsed = parseHandshakeMessage(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(writeHandshakeMessage(*parsed), bytes);
    EXPECT_FALSE(parseHandshakeMessage(std::span(bytes).first(bytes.size() - 1)));
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(parseHandshakeMessage(longer));
  }
  EXPECT_FALSE(parseHandshakeMessage({}));
  const uint8_t unknown[] = {9, 0, 0};
  EXPECT_FALSE(parseHandshakeMessage(unknown));
}

// Known answers for every step of the secure handshake. Both ends of the
// other tests run our own code, so a change made to both would still talk to
// itself; these values come from another implementation (Python's
// `cryptography` package): handshake_vectors.py beside this file prints them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "netkit/handshake_message.h"
#include "netkit/secure_channel.h"

using namespace netkit;

namespace {

// Reads two hex digits per byte and ignores a trailing odd digit; for example "0a1" gives {0x0a}.
// std::stoi throws on text that is not hex.
std::vector<uint8_t> bytesFromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// On bad hex the test is marked failed but still goes on, with whatever keyFromHex left in the
// zero-initialised key.
Key key(std::string_view hex) {
  Key k{};
  EXPECT_TRUE(keyFromHex(hex, k)) << hex;
  return k;
}

// N consecutive byte values from first, wrapping past 0xFF; for example run<4>(0xFE) is FE FF 00
// 01.
template <size_t N>
std::array<uint8_t, N> run(uint8_t first) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The inputs.
const Key kServerPrivate = run<kKeyBytes>(0x01);
// Fixed private keys and nonces, so the other implementation can be fed exactly the same inputs.
const Key kClientEphemeralPrivate = run<kKeyBytes>(0x41);
const HandshakeNonce kServerNonce = run<kHandshakeNonceBytes>(0xA0);
const HandshakeNonce kClientNonce = run<kHandshakeNonceBytes>(0xB0);
constexpr std::string_view kPassword = "a password both ends know";
const uint8_t kPrefix[2] = {0x40, 0x00};  // peer 0's id word with the sealed flag
constexpr std::string_view kClientFirst = "client's first datagram";
constexpr std::string_view kServerFirst = "server's accept";

// The answers.
constexpr std::string_view kServerPublic = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
constexpr std::string_view kClientEphemeralPublic = "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466";
constexpr std::string_view kShared = "26c2c17fdb82161cb21ad16e721315355b64d1763119b10bfc962530dc7cc163";
constexpr std::string_view kTranscript = "fe70a857ae52037979b5586b7a623bf99dd7d5131c24c9ab68e94cd3839f920e";
constexpr std::string_view kClientToServer = "a78894d7bc4ea3722bceac1a0b55548ca5842625d0023c22e7a799d7d9360744";
constexpr std::string_view kServerToClient = "5a2ba8ef9b8d3dd1278db315083cf58c8f4018d17386ec43cf869dc272ff898a";
constexpr std::string_view kConfirm = "7176057c86235a2cdaae689a509071ae8ee4cb18048af65fa8d87953ad69f0e9";
constexpr std::string_view kAuthKeyProof = "b86cfbdd835060714234dde19125f39dee9155847fb8c21fdb333be93fb3e650";
constexpr std::string_view kAuthPasswordProof = "2b5ab2949461cf7de519e599109e406a8c44a2c819c12d82356f1d14ae0ec264";
constexpr std::string_view kAcceptPasswordProof = "2bbd2598bf1fd959a1240ead4b0c476d14463553f010621f2e06e9e32e890699";
constexpr std::string_view kAcceptKeyProof = "e18874fb8f99440a7c13a3ce22aaa2732a48f821551cd52f841f8ad6d12d570b";
constexpr std::string_view kPasswordOnlyTranscript = "d9db8db88aa2814f4cecbe8f10d1a4777a6a954070ee9c0077b623653fc8c026";
constexpr std::string_view kPasswordOnlyAuthProof = "5effed370ff92631fb2eee41657b804860278d4626a33c6c7f83c7e44afae2d5";
constexpr std::string_view kClientFirstSealed =
    "00000000000000010eed87c3e269c839d024ff72fbfc7c06c0583a085bdf07ffa2a6878262ba940b2ffb9894e7362c";
constexpr std::string_view kServerFirstSealed =
    "000000000000000172d3674393cf23fbc4f52daa4f16d4d8ec265074bf68572a70b869349cf0cf";

// The same byte view as elsewhere, here over a string_view.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Seals `clear` as a channel's next datagram, cut in two parts as the kit's
// framing hands them over.
std::vector<uint8_t> sealNext(SecureChannel& channel, std::string_view clear) {
  // The first part is three bytes, so clear must be at least that long; all.first(3) has no
  // shorter case.
  const std::span<const uint8_t> all = bytesOf(clear);
  const std::span<const uint8_t> parts[] = {all.first(3), all.subspan(3)};
  // Room for the ciphertext and kOverhead; the vector is then trimmed to the length seal reports.
  std::vector<uint8_t> out(clear.size() + SecureChannel::kOverhead);
  out.resize(channel.seal(kPrefix, parts, out.data()));
  return out;
}

std::string opened(SecureChannel& channel, const std::vector<uint8_t>& sealed) {
  std::vector<uint8_t> out(sealed.size());
  // open returns a negative length when it refuses a datagram. The output buffer is as large as
  // the sealed input, which is enough for the clear text it holds.
  const long n = channel.open(kPrefix, sealed, out.data());
  return n < 0 ? "(refused)" : std::string(out.begin(), out.begin() + n);
}

}  // namespace

TEST(HandshakeVectors, KeysTranscriptSessionKeysAndProofsMatchTheKnownAnswers) {
  Key serverPublic, clientPublic;
  // Both public keys come from the fixed private keys and must equal the other implementation's.
  ASSERT_TRUE(derivePublicKey(kServerPrivate, serverPublic));
  ASSERT_TRUE(derivePublicKey(kClientEphemeralPrivate, clientPublic));
  EXPECT_EQ(keyToHex(serverPublic), kServerPublic);
  EXPECT_EQ(keyToHex(clientPublic), kClientEphemeralPublic);

  Key clientShared, serverShared;
  // Each side combines its own private key with the other's public key, and both results must be
  // the same shared value.
  ASSERT_TRUE(agree(kClientEphemeralPrivate, serverPublic, clientShared));
  ASSERT_TRUE(agree(kServerPrivate, clientPublic, serverShared));
  EXPECT_EQ(keyToHex(clientShared), kShared);
  EXPECT_EQ(keyToHex(serverShared), kShared);

  // The transcript covers both nonces and both public keys, in the order given here.
  const Key transcript = handshakeTranscript(kServerNonce, kClientNonce, clientPublic, serverPublic);
  EXPECT_EQ(keyToHex(transcript), kTranscript);
  SessionKeys keys;
  // Derived from the client's shared value; the server's equals it, so both ends get these keys.
  ASSERT_TRUE(deriveSessionKeys(clientShared, transcript, keys));
  EXPECT_EQ(keyToHex(keys.clientToServer), kClientToServer);
  EXPECT_EQ(keyToHex(keys.serverToClient), kServerToClient);
  EXPECT_EQ(keyToHex(keys.confirm), kConfirm);

  const std::span<const uint8_t> password = bytesOf(kPassword);
  // Each proof is keyed by either the confirm key or the password, under a label, over the
  // transcript; each of the four combinations is checked.
  EXPECT_EQ(keyToHex(handshakeProof(keys.confirm, kKeyLabel, transcript)), kAuthKeyProof);
  EXPECT_EQ(keyToHex(handshakeProof(password, kAuthLabel, transcript)), kAuthPasswordProof);
  EXPECT_EQ(keyToHex(handshakeProof(password, kAcceptLabel, transcript)), kAcceptPasswordProof);
  EXPECT_EQ(keyToHex(handshakeProof(keys.confirm, kAcceptLabel, transcript)), kAcceptKeyProof);

  // Without key pairs, both keys in the transcript are zero.
  const Key clearTranscript = handshakeTranscript(kServerNonce, kClientNonce, Key{}, Key{});
  // The password-only transcript differs from the keyed one even with the same nonces.
  EXPECT_EQ(keyToHex(clearTranscript), kPasswordOnlyTranscript);
  EXPECT_EQ(keyToHex(handshakeProof(password, kAuthLabel, clearTranscript)), kPasswordOnlyAuthProof);
}

TEST(HandshakeVectors, FirstSealedDatagramsMatchTheKnownAnswersAndOpenOnTheOtherEnd) {
  // The keys come from the known answers rather than from the derivation above, so this test
  // stands on its own.
  const Key c2s = key(kClientToServer);
  const Key s2c = key(kServerToClient);
  // Each end seals with its own direction's key and opens with the other's, so the server's
  // arguments are the client's reversed.
  SecureChannel client(c2s, s2c);
  SecureChannel server(s2c, c2s);

  // Each is the first datagram its channel seals, so it must match the other implementation byte
  // for byte.
  const auto fromServer = sealNext(server, kServerFirst);
  EXPECT_EQ(fromServer, bytesFromHex(kServerFirstSealed));
  const auto fromClient = sealNext(client, kClientFirst);
  EXPECT_EQ(fromClient, bytesFromHex(kClientFirstSealed));

  // The other implementation's datagrams open here.
  EXPECT_EQ(opened(client, bytesFromHex(kServerFirstSealed)), kServerFirst);
  EXPECT_EQ(opened(server, bytesFromHex(kClientFirstSealed)), kClientFirst);
}

// The kit's framing without a transport: what it reads of a connect, the
// retry that answers one, and the cookies a server makes without keeping
// anything per sender.
#include "netkit/framing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testclient/forged_connects.h"

namespace netkit::framing {
namespace {

bool noRandomness(uint8_t*, size_t) { return false; }

TEST(Framing, SipHashGivesTheReferenceValues) {
  // The reference vectors of SipHash-2-4: key 00..0f, messages 00..(n-1).
  uint8_t message[15];
  for (uint8_t i = 0; i < sizeof message; ++i) message[i] = i;
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  EXPECT_EQ(sipHash24(k0, k1, message, 0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(sipHash24(k0, k1, message, 15), 0xa129ca6149be45e5ull);
}

TEST(Framing, CookiesHoldForTheirAddressAndPortForOneToTwoEpochs) {
  CookieJar jar;
  EXPECT_FALSE(jar.renew(noRandomness));
  ASSERT_TRUE(jar.renew());
  const uint32_t ip = 0x7F000005, e = CookieJar::kEpochMs, at = 100 * e + 7;
  // Made at the start of one epoch or the end of the last before the clock's
  // wrap, checked so many ms later (or earlier).
  const struct Row {
    uint32_t made;
    int64_t later;
    bool holds;
  } rows[] = {
      {100 * e + 7, 0, true},
      {100 * e + 7, 2 * e - 8, true},  // the next epoch still takes it
      {100 * e + 7, 2 * e - 7, false},  // then it is stale
      {100 * e + 7, -8, false},         // nor was it good before
      {0xFFFFFFFFu, 0, true},
      {0xFFFFFFFFu, 1, true},  // across the wrap
      {0xFFFFFFFFu, e, true},
      {0xFFFFFFFFu, e + 1, false},
      {e, -1, false},
  };
  for (const Row& row : rows) {
    const uint32_t cookie = jar.make(ip, 4000, row.made);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(jar.check(cookie, ip, 4000, static_cast<uint32_t>(row.made + row.later)), row.holds)
        << row.made << " + " << row.later;
  }
  const uint32_t cookie = jar.make(ip, 4000, at);
  EXPECT_FALSE(jar.check(cookie, ip + 1, 4000, at));
  EXPECT_FALSE(jar.check(cookie, ip, 4001, at));
  EXPECT_FALSE(jar.check(0, ip, 4000, at));
  CookieJar other;
  ASSERT_TRUE(other.renew());
  EXPECT_FALSE(other.check(cookie, ip, 4000, at));  // another secret: another server, or a restart
}

TEST(Framing, AConnectIsReadAndARetryAnswersItSmaller) {
  const std::vector<uint8_t> connect = testclient::connectDatagram(0xA1B2C3D4, 0x01020304);
  const std::optional<Connect> read = readConnect(connect.data(), connect.size());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->complete);
  EXPECT_EQ(read->connectId, 0xA1B2C3D4u);
  EXPECT_EQ(read->cookie, 0x01020304u);
  EXPECT_EQ(read->checkAt, 4u);
  EXPECT_EQ(read->channelCount, kEnetChannelCount);
  EXPECT_EQ(read->data, kKitConnectData);
  EXPECT_FALSE(readConnect(connect.data(), connect.size() - 1)->complete);
  // A datagram of a connection (it names a peer id) is no connect.
  std::vector<uint8_t> ofConnection = connect;
  ofConnection[0] = 0x80;
  ofConnection[1] = 0x05;
  EXPECT_FALSE(readConnect(ofConnection.data(), ofConnection.size()));

  uint8_t retry[kRetryBytes];
  writeRetry(retry, 0xA1B2C3D4, 0x55667788);
  EXPECT_LT(sizeof retry, connect.size());
  const std::optional<Retry> back = readRetry(retry, sizeof retry);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->connectId, 0xA1B2C3D4u);
  EXPECT_EQ(back->cookie, 0x55667788u);
  EXPECT_FALSE(readConnect(retry, sizeof retry));
  EXPECT_FALSE(readRetry(connect.data(), connect.size()));
  for (size_t i = 0; i < sizeof retry; ++i) {
    if (i >= 2 && i < 6) continue;  // the connect id
    if (i >= 11) continue;          // the cookie
    uint8_t altered[kRetryBytes];
    std::memcpy(altered, retry, sizeof retry);
    altered[i] ^= 0x10;
    EXPECT_FALSE(readRetry(altered, sizeof altered)) << i;
  }
  // Only a retry's own length is one.
  uint8_t longer[kRetryBytes + 1] = {};
  std::memcpy(longer, retry, sizeof retry);
  EXPECT_FALSE(readRetry(longer, sizeof longer));
  EXPECT_FALSE(readRetry(retry, sizeof retry - 1));
}

}  // namespace
}  // namespace netkit::framing

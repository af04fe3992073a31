// The admission of strangers over a slot table, without sockets: what each
// way a handshake ends tells the client and costs its address, which place a
// newcomer takes, how places are dated and when they expire.
#include "netkit/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "../support/failing_allocations.h"

namespace netkit {
namespace {

using Stage = Admission::Stage;
using Verdict = Admission::Verdict;
using Told = Refusal::Told;

constexpr uint32_t kX = 0x0A000001, kY = 0x0A000002, kZ = 0x0A000003;
// The port every sender speaks from, unless a case says otherwise.
constexpr uint16_t kPort = 50000;

TEST(Admission, EachWayAHandshakeEndsIsToldAndCostsOnlyASenderThatReceivesOurReplies) {
  struct Row {
    const char* way;
    Ending ending;
    Told told;
    uint32_t code;
    MessageId notice;  // what the client reports
    bool costs;        // when its sender has shown it receives our replies
  } rows[] = {
      {"transport handshake never finished", Ending::kNeverAnswered, Told::kNot, kCodeTimeout, kConnectionAttemptFailed, true},
      {"silent after the challenge", Ending::kSilent, Told::kOnce, kCodeIncompatible, kConnectionAttemptFailed, true},
      {"evicted from the full room", Ending::kEvicted, Told::kOnce, kCodeNoFreeConnections, kNoFreeIncomingConnections, true},
      {"not the kit", Ending::kNotTheKit, Told::kOnce, kCodeIncompatible, kConnectionAttemptFailed, true},
      {"address began one too soon", Ending::kTooSoon, Told::kOnce, kCodeIpRecentlyConnected, kIpRecentlyConnected, false},
      {"no incoming connection free", Ending::kNoPlace, Told::kOnce, kCodeNoFreeConnections, kNoFreeIncomingConnections, false},
      {"answer not made from our challenge", Ending::kForeignAnswer, Told::kOnce, kCodeIncompatible, kConnectionAttemptFailed, true},
      {"answer of the other security mode", Ending::kIncompatible, Told::kReliably, kCodeIncompatible, kConnectionAttemptFailed, true},
      {"key of small order", Ending::kBadKey, Told::kReliably, kCodeServerFailure, kConnectionAttemptFailed, true},
      {"keys agreed with another key", Ending::kKeyMismatch, Told::kReliably, kCodeKeyMismatch, kPublicKeyMismatch, true},
      {"wrong password", Ending::kWrongPassword, Told::kReliably, kCodeInvalidPassword, kInvalidPassword, true},
      {"server failure", Ending::kServerFailure, Told::kReliably, kCodeServerFailure, kConnectionAttemptFailed, false},
      {"proved, connections all taken", Ending::kNoFreeConnection, Told::kReliably, kCodeNoFreeConnections, kNoFreeIncomingConnections, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    const Refusal refusal = refusalFor(row.ending);
    EXPECT_EQ(refusal.told, row.told);
    if (row.told != Told::kNot) {
      EXPECT_EQ(refusal.code, row.code);
      EXPECT_EQ(noticeForRefusal(refusal.code), row.notice);
    }
    EXPECT_EQ(chargesAddress(row.ending), row.costs);

    Admission admission(2);
    admission.begin(0, kX, kPort, 100, /*proven=*/true, 1000);
    admission.begin(1, kY, kPort, 101, /*proven=*/false, 1000);
    admission.end(0, row.ending, 1000);
    EXPECT_EQ(admission.counts().charged, row.costs ? 1u : 0u);
    // Before its sender shows it receives our replies, an ending costs it
    // its place and nothing else.
    admission.end(1, row.ending, 1000);
    EXPECT_EQ(admission.counts().charged, row.costs ? 1u : 0u);
    // Once charged three times, an address's connects are dropped unseen.
    for (int i = 0; i < 2; ++i) admission.end(0, row.ending, 1000);
    EXPECT_EQ(admission.consider(kX, kPort, 200, true, 1000).verdict, row.costs ? Verdict::kIgnore : Verdict::kAdmit);
    EXPECT_EQ(admission.consider(kY, kPort, 201, true, 1000).verdict, Verdict::kAdmit);
  }
  // The answer proves its sender only from the moment it is taken.
  Admission admission(1);
  admission.begin(0, kX, kPort, 100, false, 1000);
  admission.prove(0);
  admission.end(0, Ending::kWrongPassword, 1000);
  EXPECT_EQ(admission.counts().charged, 1u);
}

// A room of four places, two an address, over eight slots.
struct SmallRoom : Admission {
  SmallRoom() : Admission(8, 4, 2) { setLimitLoopback(true); }
  // Admits a connect as the transport would, into the slot given.
  void take(size_t slot, uint32_t ip, uint32_t connectId, bool proven, uint32_t now) {
    const Decision d = consider(ip, kPort, connectId, proven, now);
    ASSERT_EQ(d.verdict, Verdict::kAdmit);
    ASSERT_EQ(d.evict, kNone);
    begin(slot, ip, kPort, connectId, proven, now);
  }
  // A proven newcomer to the full room takes a place, and begins in the slot
  // four past it: the slot it took, or kNone.
  size_t makeRoom(uint32_t ip, uint32_t connectId, uint32_t now) {
    const Decision d = consider(ip, kPort, connectId, true, now);
    if (d.verdict != Verdict::kAdmit || d.evict == kNone) return kNone;
    end(d.evict, Ending::kEvicted, now);
    release(d.evict);
    begin(d.evict + 4, ip, kPort, connectId, true, now);
    return d.evict;
  }
};

TEST(Admission, AFullRoomAsksForProofAndAProvenNewcomerTakesTheRefusedThenTheUnansweredThenTheOldest) {
  SmallRoom room;
  room.take(0, kX, 1, false, 1000);  // answered its transport handshake, the oldest
  room.finishTransport(0, kX, kPort, 1, 1100);
  room.take(1, kY, 2, false, 1200);  // never answered
  room.take(2, kZ, 3, true, 1300);   // proven, begun
  room.take(3, kZ, 4, false, 1400);  // turned away, the youngest
  room.finishTransport(3, kZ, kPort, 4, 1400);
  room.prove(3);
  room.refuse(3);
  EXPECT_EQ(room.roomPlaces(), 4u);

  // Anyone may name any source address: without a cookie, nothing is held.
  EXPECT_EQ(room.consider(0x0B000001, kPort, 10, false, 1500).verdict, Verdict::kAskProof);
  EXPECT_EQ(room.counts().askedForProof, 1u);
  EXPECT_EQ(room.counts().evicted, 0u);

  // A transport handshake left unanswered for a second is taken for one that
  // never will be; a younger one may be a client a round trip away.
  const struct {
    uint32_t now;
    size_t victim;
  } evictions[] = {{1500, 3}, {1600, 0}, {1200 + Admission::kUnansweredMs, 1}, {2300, 2}};
  uint32_t id = 20;
  for (const auto& e : evictions) {
    EXPECT_EQ(room.makeRoom(0x0B000001 + id, id, e.now), e.victim);
    ++id;
  }
  EXPECT_EQ(room.counts().evicted, 4u);
  EXPECT_EQ(room.roomPlaces(), 4u);
  // Of those, only the place whose sender showed it receives our replies
  // costs its address: the one turned away had its ending already.
  EXPECT_EQ(room.counts().charged, 1u);
}

TEST(Admission, AProvenNewcomerTakesOnlyItsAddresssRefusedOverdueOrUnprovenPlaces) {
  // X holds its share (two places): a client far away whose answer is not
  // due before 3,950, and a second place of the kind in the row. A proven
  // connect of X takes the second place from the moment given, never the
  // first; without a cookie it is asked for one.
  const struct Row {
    const char* kind;
    void (*make)(SmallRoom&);  // the place in slot 1, from 1,000 on
    uint32_t from;             // when X may take it
  } rows[] = {
      {"forged, transport handshake finished blind", [](SmallRoom& r) {
         r.take(1, kX, 2, false, 1000);
         r.finishTransport(1, kX, kPort, 2, 1000);
       }, 1000},
      {"forged, transport handshake never finished", [](SmallRoom& r) { r.take(1, kX, 2, false, 1000); }, 1000},
      {"proven by a cookie, transport handshake under way",
       [](SmallRoom& r) { r.take(1, kX, 2, true, 1000); }, 1000 + Admission::kUnansweredMs},
      {"echoed our challenge, its answer under way", [](SmallRoom& r) {
         r.take(1, kX, 2, false, 1000);
         r.finishTransport(1, kX, kPort, 2, 1100);  // a round trip of 100 ms
         r.prove(1);
       }, 1100 + 2 * 100 + Admission::kAnswerSlackMs},
      {"being turned away", [](SmallRoom& r) {
         r.take(1, kX, 2, true, 1000);
         r.finishTransport(1, kX, kPort, 2, 1000);
         r.refuse(1);
       }, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    SmallRoom room;
    room.take(0, kX, 1, true, 1000);
    room.finishTransport(0, kX, kPort, 1, 1900);  // 900 ms away: due at 3,950
    row.make(room);
    EXPECT_EQ(room.consider(kX, kPort, 3, false, row.from).verdict, Verdict::kAskProof);
    if (row.from > 1000) {
      EXPECT_EQ(room.consider(kX, kPort, 3, true, row.from - 1).verdict, Verdict::kIgnore);
    }
    const Admission::Decision d = room.consider(kX, kPort, 3, true, row.from);
    EXPECT_EQ(d.verdict, Verdict::kAdmit);
    EXPECT_EQ(d.evict, 1u);
    // With the second place taken by its own answered handshake, X waits for
    // one to end.
    room.release(1);
    room.begin(1, kX, kPort, 3, true, row.from);
    room.finishTransport(1, kX, kPort, 3, row.from);
    room.prove(1);
    EXPECT_EQ(room.consider(kX, kPort, 4, true, row.from).verdict, Verdict::kIgnore);
    // Others still come in; so does X once a place of its own is free.
    EXPECT_EQ(room.consider(kY, kPort, 5, false, row.from).verdict, Verdict::kAdmit);
    room.release(0);
    EXPECT_EQ(room.consider(kX, kPort, 4, false, row.from).verdict, Verdict::kAdmit);
  }
  // Loopback is exempt from the share unless told otherwise.
  Admission loose(8, 4, 1);
  loose.begin(0, 0x7F000001, kPort, 1, false, 0);
  EXPECT_EQ(loose.consider(0x7F000001, kPort, 2, false, 0).verdict, Verdict::kAdmit);
  loose.setLimitLoopback(true);
  EXPECT_EQ(loose.consider(0x7F000001, kPort, 2, false, 0).verdict, Verdict::kAskProof);
}

TEST(Admission, ARefusedPlaceGoesFirstThenTheOneWhoseAnswerWasDueFirstNotTheOldest) {
  SmallRoom room;
  room.take(0, 0x0C000001, 1, true, 1000);  // the oldest: 400 ms away, due at 2,450
  room.finishTransport(0, 0x0C000001, kPort, 1, 1400);
  room.take(1, 0x0C000002, 2, true, 1100);  // near and silent: due at 1,380
  room.finishTransport(1, 0x0C000002, kPort, 2, 1110);
  room.take(2, 0x0C000003, 3, false, 1200);  // never answered: due at 2,200
  room.take(3, 0x0C000004, 4, false, 1450);  // turned away, the youngest
  room.finishTransport(3, 0x0C000004, kPort, 4, 1450);
  room.prove(3);
  room.refuse(3);
  // The one turned away goes first, though the silent one is overdue; then
  // the silent one; then the never-answered, though the far one is older.
  const struct {
    uint32_t now;
    size_t victim;
  } evictions[] = {{1500, 3}, {1500, 1}, {1600, 2}};
  uint32_t id = 20;
  for (const auto& e : evictions) {
    EXPECT_EQ(room.makeRoom(0x0B000000 + id, id, e.now), e.victim);
    ++id;
  }
  // The oldest is still there, and answers in time.
  EXPECT_EQ(room.place(0).stage, Stage::kChallenged);
  room.seat(0, 0x0C000001, kPort, 1);
  EXPECT_EQ(room.roomPlaces(), 3u);
}

TEST(Admission, AClientFarAwayKeepsItsPlaceWhileSilentNewcomersPourIntoTheFullRoom) {
  // A client 300 ms away takes a place of a full room with its cookie; every
  // 10 ms a sender that receives our replies takes another place, finishes
  // its transport handshake within a millisecond and then says nothing. The
  // newcomers used to take the oldest place: the far client's, four
  // newcomers later.
  SmallRoom room;  // four places
  room.setLimitLoopback(false);
  uint32_t id = 1;
  const auto silentNewcomer = [&](uint32_t now) {
    const uint32_t ip = 0x0B000000 + id;
    const Admission::Decision d = room.consider(ip, kPort, id, true, now);
    ASSERT_EQ(d.verdict, Verdict::kAdmit);
    if (d.evict != Admission::kNone) {
      ASSERT_NE(d.evict, 0u) << "the far client's place, at " << now;
      room.release(d.evict);
    }
    size_t slot = 1;
    while (room.place(slot).stage != Stage::kFree) ++slot;
    room.begin(slot, ip, kPort, id, true, now);
    room.finishTransport(slot, ip, kPort, id, now + 1);
    ++id;
  };
  for (uint32_t now = 0; now < 40; now += 10) silentNewcomer(now);
  // Full: the far client comes with its cookie and takes a silent one's place.
  const Admission::Decision far = room.consider(0x0D000001, kPort, 999, true, 500);
  ASSERT_EQ(far.verdict, Verdict::kAdmit);
  ASSERT_NE(far.evict, Admission::kNone);
  room.release(far.evict);
  room.begin(0, 0x0D000001, kPort, 999, true, 500);
  for (uint32_t now = 500; now < 1100; now += 10) {
    if (now == 800) room.finishTransport(0, 0x0D000001, kPort, 999, now);  // its transport handshake
    silentNewcomer(now);
  }
  EXPECT_EQ(room.place(0).connectId, 999u);
  room.seat(0, 0x0D000001, kPort, 999);  // its answer, two round trips in
}

TEST(Admission, AFarClientKeepsItsPlaceWhileNewcomersTakeTheFullRoomFasterThanItsRoundTrips) {
  // 300 addresses that receive our replies each send a connect with its
  // cookie every 1.5 s, one every 5 ms in turn, and are slow to finish their
  // transport handshakes: every place but the far client's was taken within
  // the last 20 ms, and is due later than the far client's answer once its
  // transport handshake (300 ms) is done. Ordering alone used to give its
  // place away then.
  SmallRoom room;  // four places, two an address
  uint32_t id = 1;
  uint64_t admitted = 0;
  const auto newcomer = [&](uint32_t now) {
    const uint32_t ip = 0x0B000000 + id % 300;
    const Admission::Decision d = room.consider(ip, kPort, id, true, now);
    ++id;
    if (d.verdict != Verdict::kAdmit) return;
    if (d.evict != Admission::kNone) {
      ASSERT_NE(d.evict, 0u) << "the far client's place, at " << now;
      room.end(d.evict, Ending::kEvicted, now);
      room.release(d.evict);
    }
    size_t slot = 1;
    while (room.place(slot).stage != Stage::kFree) ++slot;
    room.begin(slot, ip, kPort, id - 1, true, now);
    ++admitted;
  };
  for (uint32_t now = 0; now < 3000; now += 5) newcomer(now);
  // Full: the far client comes with its cookie, from an address that lost
  // nothing, and takes a place.
  const Admission::Decision far = room.consider(0x0D000001, kPort, 999, true, 3000);
  ASSERT_EQ(far.verdict, Verdict::kAdmit);
  ASSERT_NE(far.evict, Admission::kNone);
  room.end(far.evict, Ending::kEvicted, 3000);
  room.release(far.evict);
  room.begin(0, 0x0D000001, kPort, 999, true, 3000);
  admitted = 0;
  for (uint32_t now = 3000; now < 3900; now += 5) {
    if (now == 3300) room.finishTransport(0, 0x0D000001, kPort, 999, now);  // due at 4,150
    newcomer(now);
  }
  EXPECT_EQ(room.place(0).connectId, 999u);
  room.seat(0, 0x0D000001, kPort, 999);  // its answer, two round trips in
  // The others still came in, into places that lapsed.
  EXPECT_GE(admitted, 3u);
}

TEST(Admission, AnAddressThatLostAProvenPlaceTakesOnlyLapsedPlacesForAWhile) {
  // A full room of four in-time places of other addresses; Y lost a place at
  // 1,000 in the way of the row.
  const struct Row {
    const char* way;
    void (*lose)(SmallRoom&);
    bool cools;
  } rows[] = {
      {"evicted, proven", [](SmallRoom& r) {
         r.begin(7, kY, kPort, 50, true, 900);
         r.end(7, Ending::kEvicted, 1000);
         r.release(7);
       }, true},
      {"turned away, proven", [](SmallRoom& r) {
         r.begin(7, kY, kPort, 50, true, 900);
         r.finishTransport(7, kY, kPort, 50, 950);
         r.end(7, Ending::kWrongPassword, 1000);
         r.refuse(7);
         r.release(7);
       }, true},
      {"silent past its time, proven", [](SmallRoom& r) {
         r.begin(7, kY, kPort, 50, true, 900);
         r.end(7, Ending::kNeverAnswered, 1000);
         r.release(7);
       }, true},
      // Anyone can forge connects in Y's name: they put it in no cooldown.
      {"evicted, forged", [](SmallRoom& r) {
         r.begin(7, kY, kPort, 50, false, 900);
         r.end(7, Ending::kEvicted, 1000);
         r.release(7);
       }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    SmallRoom room;
    row.lose(room);
    for (uint32_t slot = 0; slot < 4; ++slot) room.take(slot, 0x0B000001 + slot, slot + 1, true, 1000 + slot);
    const uint32_t until = 1000 + Admission::kCooldownMs;
    // In-time places only after the cooldown (due 1 s after they began: the
    // room is refilled just before each look).
    for (uint32_t now : {1500u, until - 1, until}) {
      SCOPED_TRACE(now);
      for (uint32_t slot = 0; slot < 4; ++slot) {
        room.release(slot);
        room.begin(slot, 0x0B000001 + slot, kPort, slot + 1, true, now - 100 + slot);
      }
      const Admission::Decision d = room.consider(kY, kPort, 60, true, now);
      const bool may = !row.cools || now >= until;
      EXPECT_EQ(d.verdict, may ? Verdict::kAdmit : Verdict::kIgnore);
      if (may) {
        EXPECT_EQ(d.evict, 0u);
      }
    }
    // A lapsed place it takes at once.
    room.release(2);
    room.begin(2, kZ, kPort, 3, true, 1500);
    room.finishTransport(2, kZ, kPort, 3, 1501);  // silent: due at 1,753
    EXPECT_EQ(room.consider(kY, kPort, 61, true, 1753).evict, 2u);
    EXPECT_EQ(room.consider(kY, kPort, 61, true, 1700).verdict, row.cools ? Verdict::kIgnore : Verdict::kAdmit);
  }
  // Loopback exempt from the per-address limits keeps no cooldown either.
  Admission loose(8, 1, 4);
  loose.begin(0, 0x7F000001, kPort, 1, true, 0);
  loose.end(0, Ending::kEvicted, 0);
  loose.release(0);
  loose.begin(0, 0x7F000002, kPort, 2, true, 0);
  EXPECT_EQ(loose.consider(0x7F000001, kPort, 3, true, 10).evict, 0u);
}

// An address held back (for 10 s after it lost a proven place, or while it
// earns back a spent failure budget) goes free however long ago that was,
// and is held back as long whenever the admission began.
TEST(Admission, AnAddressIsHeldBackNoLongerHoweverLongAgo) {
  const uint32_t half = 0x80000000u, day = 86400000;
  const uint64_t wrap = uint64_t{1} << 32;
  enum What { kLostAPlace, kFailedThrice };
  const uint32_t cooldown = Admission::kCooldownMs, refill = FailureBudget::kRefillMs;
  const struct Row {
    const char* what;
    What did;
    uint32_t at;
    uint64_t later;  // ms after that Y connects again
    bool held;
    uint64_t up = 0;  // ms the admission was told the time before `at`
  } rows[] = {
      {"within the cooldown", kLostAPlace, 1000, cooldown - 1, true},
      {"after it", kLostAPlace, 1000, cooldown, false},
      {"within it across the wrap", kLostAPlace, 0xFFFFF000u, cooldown - 1, true},
      {"after it across the wrap", kLostAPlace, 0xFFFFF000u, cooldown, false},
      {"half the wrap later", kLostAPlace, 1000, half + 5000, false},
      {"a wrap and a moment later", kLostAPlace, 1000, wrap + 5000, false},
      {"three wraps and a moment later", kLostAPlace, 0xFFFFF000u, 3 * wrap + 5000, false},
      {"while its budget is spent", kFailedThrice, 1000, refill - 1, true},
      {"once a failure is earned back", kFailedThrice, 1000, refill, false},
      {"spent across the wrap", kFailedThrice, 0xFFFFF000u, refill - 1, true},
      {"half the wrap and a minute later", kFailedThrice, 1000, half + 60000, false},
      // untold, it would read as a second after the failures
      {"three wraps and a second later", kFailedThrice, 0xFFFFF000u, 3 * wrap + 1000, false},
      // Up for longer than the clock takes to wrap before it happened.
      {"within the cooldown, up past the wrap", kLostAPlace, 1000, cooldown - 1, true, wrap},
      {"after it, up past the wrap", kLostAPlace, 1000, cooldown, false, wrap},
      {"within it, up three wraps", kLostAPlace, 0xFFFFF000u, cooldown - 1, true, 3 * wrap + day},
      {"while its budget is spent, up past the wrap", kFailedThrice, 1000, refill - 1, true, wrap},
      {"once a failure is earned back, up past the wrap", kFailedThrice, 1000, refill, false, wrap},
      {"spent, up three wraps", kFailedThrice, 0xFFFFF000u, refill - 1, true, 3 * wrap + day},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SmallRoom room;
    for (uint64_t t = 0; t < row.up; t += day) room.advance(static_cast<uint32_t>(row.at - row.up + t));
    if (row.did == kLostAPlace) {
      room.begin(7, kY, kPort, 50, true, row.at - 100);
      room.end(7, Ending::kEvicted, row.at);
      room.release(7);
    } else {
      for (uint32_t i = 0; i < FailureBudget::kBurst; ++i) {
        room.take(0, kY, 10 + i, true, row.at);
        room.end(0, Ending::kWrongPassword, row.at);
        room.release(0);
      }
    }
    // The transport tells the time often, whether connects come or not.
    for (uint64_t t = day; t < row.later; t += day) room.advance(static_cast<uint32_t>(row.at + t));
    const auto now = static_cast<uint32_t>(row.at + row.later);
    // A cooldown holds only in a full room.
    if (row.did == kLostAPlace)
      for (uint32_t slot = 0; slot < 4; ++slot)
        room.begin(slot, 0x0B000001 + slot, kPort, slot + 1, true, now - 100 + slot);
    EXPECT_EQ(room.consider(kY, kPort, 60, true, now).verdict, row.held ? Verdict::kIgnore : Verdict::kAdmit);
  }
}

TEST(Admission, AnAddressHoldingAPlaceOfAFullRoomTakesItsOwnInTimePlaceNotAnothers) {
  SmallRoom room;  // four places, two an address
  room.take(0, kX, 1, true, 1000);  // due at 2,000, the earliest
  room.take(1, kY, 2, true, 1100);  // Y's, due at 2,100
  room.take(2, kZ, 3, true, 1200);
  room.take(3, 0x0B000001, 4, true, 1300);
  // Y, holding one place, gives up its own, though X's was due first.
  EXPECT_EQ(room.consider(kY, kPort, 10, true, 1500).evict, 1u);
  // Anyone's lapsed or refused place it takes before its own.
  room.refuse(2);
  EXPECT_EQ(room.consider(kY, kPort, 10, true, 1500).evict, 2u);
  room.release(2);
  room.begin(2, kZ, kPort, 3, true, 1200);
  EXPECT_EQ(room.consider(kY, kPort, 10, true, 2000).evict, 0u);
  // An address holding none, that lost nothing, takes the place due first.
  EXPECT_EQ(room.consider(0x0B000002, kPort, 11, true, 1500).evict, 0u);
}

TEST(Admission, TheCooldownRemembersABoundedNumberOfAddresses) {
  Admission admission(2, 1, 4);
  admission.setLimitLoopback(true);
  const auto lose = [&](uint32_t ip, uint32_t now) {
    admission.begin(1, ip, kPort, 1, true, now);
    admission.end(1, Ending::kTooSoon, now);  // turned away, at no charge
    admission.release(1);
  };
  for (uint32_t i = 0; i < Admission::kMaxCooling; ++i) lose(0x0B000000 + i, 1000);
  lose(kX, 1000);  // one too many: not remembered
  admission.begin(0, kZ, kPort, 2, true, 1000);  // the room's place, in time
  EXPECT_EQ(admission.consider(0x0B000000, kPort, 3, true, 1100).verdict, Verdict::kIgnore);
  EXPECT_EQ(admission.consider(kX, kPort, 3, true, 1100).evict, 0u);
  // Once the cooldowns are over the table is emptied and remembers again.
  const uint32_t later = 1000 + Admission::kCooldownMs;
  lose(kX, later);
  admission.release(0);
  admission.begin(0, kZ, kPort, 2, true, later);
  EXPECT_EQ(admission.consider(0x0B000000, kPort, 3, true, later).evict, 0u);
  EXPECT_EQ(admission.consider(kX, kPort, 3, true, later).verdict, Verdict::kIgnore);
}

TEST(Admission, APlaceIsDatedFromItsOwnTransportHandshakeAndExpiresByStage) {
  SmallRoom room;
  room.setTimeoutMs(5000);
  room.take(0, kX, 1, false, 1000);
  room.take(1, kY, 2, true, 1000);
  room.take(2, kZ, 3, false, 1000);
  // The transport handshake of slot 0 finishes late; its place is as old as
  // the connect that began it.
  EXPECT_EQ(room.finishTransport(0, kX, kPort, 1, 4000).since, 1000u);
  EXPECT_EQ(room.place(0).stage, Stage::kChallenged);
  // Slot 2 was let go without a word and taken by another connect: that one
  // is dated when it is seen.
  const Admission::Place& other = room.finishTransport(2, kZ, kPort, 9, 4000);
  EXPECT_EQ(other.since, 4000u);
  EXPECT_FALSE(other.proven);
  EXPECT_EQ(room.slotOf(3), Admission::kNone);
  EXPECT_EQ(room.roomPlaces(), 3u);

  std::vector<std::pair<size_t, Ending>> out;
  room.expired(5999, out);
  EXPECT_TRUE(out.empty());
  room.expired(6000, out);
  const std::vector<std::pair<size_t, Ending>> due = {{0, Ending::kSilent}, {1, Ending::kNeverAnswered}};
  EXPECT_EQ(out, due);
  // Turned away or seated, a place has no deadline of the room.
  room.refuse(0);
  room.seat(1, kY, kPort, 2);
  out.clear();
  room.expired(20000, out);
  EXPECT_EQ(out, (std::vector<std::pair<size_t, Ending>>{{2, Ending::kSilent}}));
  EXPECT_EQ(room.roomPlaces(), 2u);
  EXPECT_EQ(room.slotOf(2), 1u);  // a seated connection keeps its connect id
}

TEST(Admission, APlaceThatFinishesInAnotherSlotMovesThereWithItsDateAndProof) {
  for (const bool proven : {true, false}) {
    SCOPED_TRACE(proven);
    SmallRoom room;
    room.take(1, kX, 7, proven, 1000);
    const Admission::Place& moved = room.finishTransport(3, kX, kPort, 7, 1300);
    EXPECT_EQ(moved.stage, Stage::kChallenged);
    EXPECT_EQ(moved.since, 1000u);
    EXPECT_EQ(moved.proven, proven);
    EXPECT_EQ(room.place(1).stage, Stage::kFree);
    EXPECT_EQ(room.slotOf(7), 3u);
    EXPECT_EQ(room.roomPlaces(), 1u);
    EXPECT_EQ(room.shareOf(kX), 1u);
    // Its deadline runs from its begin.
    std::vector<std::pair<size_t, Ending>> out;
    room.expired(1000 + room.timeoutMs(), out);
    EXPECT_EQ(out, (std::vector<std::pair<size_t, Ending>>{{3, Ending::kSilent}}));
    // A proven place counts its ending against its address.
    room.end(3, Ending::kSilent, 1300);
    EXPECT_EQ(room.counts().charged, proven ? 1u : 0u);
  }
}

TEST(Admission, FreedPlacesAreTakenAgainAndPlacesPastFreeSlotsAreSeen) {
  SmallRoom room;  // four places
  for (uint32_t slot = 0; slot < 4; ++slot) room.take(slot, 0x0B000001 + slot, slot + 1, false, 1000);
  EXPECT_EQ(room.consider(kX, kPort, 10, false, 1000).verdict, Verdict::kAskProof);
  room.release(0);
  room.release(2);
  EXPECT_EQ(room.roomPlaces(), 2u);
  // Places are free again: a newcomer needs no proof and takes nobody's.
  const Admission::Decision d = room.consider(kX, kPort, 10, false, 1000);
  EXPECT_EQ(d.verdict, Verdict::kAdmit);
  EXPECT_EQ(d.evict, Admission::kNone);
  room.begin(2, kX, kPort, 10, false, 1000);
  // The places behind the free slot 0 expire, and are given up, in turn.
  std::vector<std::pair<size_t, Ending>> out;
  room.expired(1000 + room.timeoutMs(), out);
  EXPECT_EQ(out.size(), 3u);
  // Full again with slot 0 free: the place due first is found behind it.
  room.take(5, kY, 11, false, 900);
  EXPECT_EQ(room.consider(kZ, kPort, 12, true, 2000).evict, 5u);
  room.release(5);
  EXPECT_EQ(room.consider(kZ, kPort, 12, true, 2000).evict, Admission::kNone);
}

TEST(Admission, AConnectionOutHoldsItsSlotAndItsConnectIdOutsideTheRoom) {
  SmallRoom room;  // 8 slots, 4 places
  room.seat(5, kZ, kPort, 7);
  const Admission::Place& out = room.place(5);
  EXPECT_EQ(out.stage, Stage::kSeated);
  EXPECT_EQ(out.ip, kZ);
  EXPECT_EQ(out.connectId, 7u);
  EXPECT_EQ(room.slotOf(7), 5u);
  EXPECT_EQ(room.bound(), 6u);
  EXPECT_EQ(room.roomPlaces(), 0u);
  // No incoming connect may take the id it holds (the framing finds a
  // connection's keys by it): it is asked to come again under another.
  EXPECT_EQ(room.consider(kX, kPort, 7, false, 1000).verdict, Verdict::kAskAgain);
  EXPECT_EQ(room.slotOf(7), 5u);
  // Asked for a cookie, it connects again from another slot.
  room.release(5);
  room.seat(2, kZ, kPort, 8);
  EXPECT_EQ(room.slotOf(7), Admission::kNone);
  EXPECT_EQ(room.slotOf(8), 2u);
  EXPECT_EQ(room.bound(), 3u);
  EXPECT_EQ(room.consider(kX, kPort, 7, false, 1000).verdict, Verdict::kAdmit);
}

TEST(Admission, SlotsAreLookedAtUpToTheLastTakenOneTheTablesLastIncluded) {
  SmallRoom room;  // 8 slots, 4 places
  room.setTimeoutMs(1000);
  EXPECT_EQ(room.bound(), 0u);
  room.take(7, kX, 1, false, 0);  // the table's last slot, the oldest
  room.take(2, kY, 2, false, 100);
  room.seat(4, kZ, kPort, 3);  // connected out: outside the room, still taken
  EXPECT_EQ(room.bound(), 8u);
  std::vector<std::pair<size_t, Ending>> out;
  room.expired(1100, out);
  EXPECT_EQ(out, (std::vector<std::pair<size_t, Ending>>{{2, Ending::kNeverAnswered}, {7, Ending::kNeverAnswered}}));
  room.take(0, kZ, 4, false, 1100);
  room.take(1, kZ, 5, false, 1100);
  // Full: a proven newcomer takes the oldest unanswered place, the last slot's.
  EXPECT_EQ(room.consider(0x0B000001, kPort, 6, true, 1100).evict, 7u);

  // Freed from the top down, the slots looked at end after the last taken one.
  room.release(7);
  EXPECT_EQ(room.bound(), 5u);
  room.release(4);
  EXPECT_EQ(room.bound(), 3u);
  room.release(1);
  EXPECT_EQ(room.bound(), 3u);
  room.finishTransport(6, kY, kPort, 7, 1200);  // a place seen first when its handshake finished
  EXPECT_EQ(room.bound(), 7u);
  for (size_t slot : {0, 2, 6}) room.release(slot);
  EXPECT_EQ(room.bound(), 0u);
}

constexpr uint32_t kAddresses[] = {kX, kY, kZ, 0x0B000001, 0x0B000002, 0x0B000003, 0x0B000004, 0x0D000001};

bool inRoom(Stage stage) { return stage == Stage::kBegun || stage == Stage::kChallenged || stage == Stage::kRefused; }

// What the admission's callers see of it: every place and where its connect
// id leads, the slots looked at, the room's count, the shares and the counts.
std::string stateOf(const Admission& a) {
  std::ostringstream out;
  for (size_t i = 0; i < a.slots(); ++i) {
    const Admission::Place& p = a.place(i);
    out << static_cast<int>(p.stage) << p.proven << ' ' << p.ip << ' ' << p.connectId << ' ' << p.since << ' '
        << p.finished << ' ' << a.slotOf(p.connectId) << "; ";
  }
  out << "bound " << a.bound() << ", room " << a.roomPlaces() << ", shares";
  for (const uint32_t ip : kAddresses) out << ' ' << a.shareOf(ip);
  const Admission::Counts& c = a.counts();
  out << ", counts " << c.turnedAway << ' ' << c.evicted << ' ' << c.askedForProof << ' ' << c.charged;
  return out.str();
}

// The room's count and the shares are those of the places, and each
// place's connect id leads to it.
void expectConsistent(const Admission& a) {
  uint32_t room = 0;
  std::map<uint32_t, uint32_t> shares;
  for (size_t i = 0; i < a.slots(); ++i) {
    const Admission::Place& p = a.place(i);
    if (p.stage == Stage::kFree) continue;
    EXPECT_LT(i, a.bound());
    EXPECT_EQ(a.slotOf(p.connectId), i) << "the connect id of slot " << i;
    if (inRoom(p.stage)) {
      ++room;
      ++shares[p.ip];
    }
  }
  EXPECT_EQ(a.roomPlaces(), room);
  for (const uint32_t ip : kAddresses) EXPECT_EQ(a.shareOf(ip), shares[ip]) << "the share of " << ip;
}

// Each allocation of an operation fails in turn: the operation then leaves
// the places, the tables and the counts as they were (the cooldowns, the
// failure budget and the connection frequency too, as consider() and
// tooSoon() tell them), and once memory is back it succeeds and everybody is
// let in again.
TEST(Admission, AnOperationThatFindsNoMemoryLeavesEverythingAsItWas) {
  const auto full = [](SmallRoom& r, uint32_t now) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      r.release(slot);
      r.begin(slot, 0x0B000001 + slot, kPort, 80 + slot, true, now - 50);
    }
  };
  const struct Row {
    const char* operation;
    std::function<void(SmallRoom&)> before;
    std::function<void(SmallRoom&)> run;
    // What the admission decides afterwards that its state does not show.
    std::function<std::string(SmallRoom&)> probe = [](SmallRoom&) { return std::string(); };
  } rows[] = {
      {"a connect begins in a free slot", [](SmallRoom&) {},
       [](SmallRoom& r) { r.begin(0, kX, kPort, 1, false, 1000); }},
      {"a connect begins beside its address's place", [](SmallRoom& r) { r.take(1, kX, 2, true, 900); },
       [](SmallRoom& r) { r.begin(0, kX, kPort, 1, false, 1000); }},
      {"a connect begins in a slot let go of without a word", [](SmallRoom& r) { r.take(0, kY, 9, true, 900); },
       [](SmallRoom& r) { r.begin(0, kX, kPort, 1, false, 1000); }},
      {"a proven newcomer takes the overdue place of a proven sender",
       [](SmallRoom& r) {
         r.take(0, kX, 1, false, 1400);
         r.take(1, kY, 2, true, 100);  // overdue since 1,100
         r.take(2, kZ, 3, false, 1400);
         r.take(3, 0x0B000001, 4, false, 1400);
         ASSERT_EQ(r.consider(0x0B000002, kPort, 20, true, 1500).evict, 1u);
       },
       [](SmallRoom& r) {
         r.prepare();  // as the transport does, before the eviction
         r.end(1, Ending::kEvicted, 1500);
         r.release(1);
         r.begin(5, 0x0B000002, kPort, 20, true, 1500);
       }},
      {"a transport handshake finishes in another slot than it began",
       [](SmallRoom& r) { r.take(1, kX, 7, true, 1000); },
       [](SmallRoom& r) { r.finishTransport(3, kX, kPort, 7, 1300); }},
      {"a transport handshake finishes where another began", [](SmallRoom& r) { r.take(2, kZ, 3, false, 1000); },
       [](SmallRoom& r) { r.finishTransport(2, kZ, kPort, 9, 1300); }},
      {"a connection out takes a slot", [](SmallRoom&) {}, [](SmallRoom& r) { r.seat(5, kZ, kPort, 7); }},
      {"a proven place ends, the first failure of its address",
       [&full](SmallRoom& r) {
         full(r, 1000);
         r.release(0);
         r.begin(0, kY, kPort, 50, true, 950);
       },
       [](SmallRoom& r) { r.end(0, Ending::kWrongPassword, 1000); },
       // Cooling, it would take no place of the full room in time.
       [&full](SmallRoom& r) {
         full(r, 1000);
         return std::to_string(static_cast<int>(r.consider(kY, kPort, 60, true, 1000).verdict));
       }},
      {"a proven place ends, of an address that lost one before",
       [&full](SmallRoom& r) {
         r.take(7, kY, 40, true, 900);
         r.end(7, Ending::kTooSoon, 1000);  // lost at 1,000, no charge
         r.release(7);
         full(r, 5000);
         r.release(0);
         r.begin(0, kY, kPort, 50, true, 4950);
       },
       [](SmallRoom& r) { r.end(0, Ending::kWrongPassword, 6000); },
       // Taken back, the loss at 6,000 cools it no more once the one at 1,000 is over.
       [&full](SmallRoom& r) {
         full(r, 1000 + Admission::kCooldownMs);
         const uint32_t later = 1000 + Admission::kCooldownMs;
         return std::to_string(static_cast<int>(r.consider(kY, kPort, 60, true, later).verdict));
       }},
      {"an address begins a connection", [](SmallRoom& r) { r.setLimitFrequency(true); },
       [](SmallRoom& r) { r.tooSoon(kX, 1000); },
       [](SmallRoom& r) { return std::to_string(r.tooSoon(kX, 1000)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    SmallRoom untouched;
    row.before(untouched);
    const std::string was = stateOf(untouched);
    const std::string decided = row.probe(untouched);
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 100) << "allocations never ran out";
      SmallRoom room;
      row.before(room);
      bool threw = false;
      failing_allocations::failAfterOnThisThread(n);
      try {
        row.run(room);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const bool failed = failing_allocations::failed();
      failing_allocations::disarm();
      EXPECT_EQ(threw, failed);
      if (failed) {
        EXPECT_EQ(stateOf(room), was);
        expectConsistent(room);
        EXPECT_EQ(row.probe(room), decided);
        // Memory is back: the operation succeeds.
        SmallRoom again;
        row.before(again);
        row.run(again);
        if (!decided.empty()) {
          EXPECT_NE(row.probe(again), decided) << "the probe does not tell";
        }
      }
      expectConsistent(room);
      // Everybody let go, the room is empty and a newcomer walks in.
      for (size_t slot = 0; slot < room.slots(); ++slot) room.release(slot);
      EXPECT_EQ(room.roomPlaces(), 0u);
      const Admission::Decision d = room.consider(0x0D000001, kPort, 999, false, 20000);
      EXPECT_EQ(d.verdict, Verdict::kAdmit);
      EXPECT_EQ(d.evict, Admission::kNone);
      if (!failed) break;
    }
  }
}


// A connect id names one connection. A connect on an id in use is a repeat
// only from its holder's address and port, dropped as the transport drops
// it; from anywhere else it is another client's that drew the same id, and
// is asked to come again (its next connect draws another), holding nothing
// and giving up nobody's place. It used to be dropped without a word, and
// its client waited out its time-out.
TEST(Admission, AConnectOnAnIdInUseIsDroppedOnlyAsARepeatOfItsHolder) {
  const struct Holder {
    const char* stage;
    void (*make)(SmallRoom&);  // id 7, from kX and kPort, in slot 2
  } holders[] = {
      {"transport handshake begun", [](SmallRoom& r) { r.take(2, kX, 7, false, 1000); }},
      {"challenged",
       [](SmallRoom& r) {
         r.take(2, kX, 7, true, 1000);
         r.finishTransport(2, kX, kPort, 7, 1000);
       }},
      {"being turned away",
       [](SmallRoom& r) {
         r.take(2, kX, 7, true, 1000);
         r.finishTransport(2, kX, kPort, 7, 1000);
         r.refuse(2);
       }},
      {"connected",
       [](SmallRoom& r) {
         r.take(2, kX, 7, true, 1000);
         r.seat(2, kX, kPort, 7);
       }},
  };
  const struct Sender {
    const char* who;
    uint32_t ip;
    uint16_t port;
    bool asked;  // asked to come again, else dropped
  } senders[] = {
      {"its holder again", kX, kPort, false},
      {"another port of its address", kX, kPort + 1, true},
      {"another address", kY, kPort, true},
  };
  for (const Holder& holder : holders) {
    for (const Sender& sender : senders) {
      SCOPED_TRACE(std::string(holder.stage) + ", " + sender.who);
      SmallRoom room;
      holder.make(room);
      const uint32_t places = room.roomPlaces();
      EXPECT_EQ(room.consider(sender.ip, sender.port, 7, false, 1100).verdict,
                sender.asked ? Verdict::kAskAgain : Verdict::kIgnore);
      EXPECT_EQ(room.counts().idsInUse, sender.asked ? 1u : 0u);
      EXPECT_EQ(room.counts().askedForProof, sender.asked ? 1u : 0u);  // answered with a cookie
      EXPECT_EQ(room.counts().turnedAway, 0u);
      EXPECT_EQ(room.slotOf(7), 2u);
      EXPECT_EQ(room.roomPlaces(), places);
      // A full room gives no place for it either, even to its cookie.
      for (uint32_t slot = 4; room.roomPlaces() < 4; ++slot) room.take(slot, 0x0B000000 + slot, 20 + slot, false, 1100);
      const Admission::Decision full = room.consider(sender.ip, sender.port, 7, true, 3000);
      EXPECT_EQ(full.verdict, sender.asked ? Verdict::kAskAgain : Verdict::kIgnore);
      EXPECT_EQ(full.evict, Admission::kNone);
      // Once its holder is gone (said goodbye, or was turned away), the id
      // is anyone's.
      room.release(2);
      EXPECT_EQ(room.slotOf(7), Admission::kNone);
      const Admission::Decision after = room.consider(sender.ip, sender.port, 7, true, 3000);
      EXPECT_EQ(after.verdict, Verdict::kAdmit);
      expectConsistent(room);
    }
  }
}

// A slot taken again by the connect id it holds keeps that id leading to it:
// a retransmission of the connect is still known and takes no second place.
TEST(Admission, AConnectIdThatTakesItsSlotAgainStillLeadsThere) {
  const struct Row {
    const char* way;
    std::function<void(SmallRoom&)> again;
    Stage stage;
    uint32_t share;  // of kX afterwards
  } rows[] = {
      {"begun again", [](SmallRoom& r) { r.begin(2, kX, kPort, 7, false, 1100); }, Stage::kBegun, 1},
      {"its transport handshake told twice",
       [](SmallRoom& r) {
         r.finishTransport(2, kX, kPort, 7, 1100);
         r.finishTransport(2, kX, kPort, 7, 1200);
       },
       Stage::kChallenged, 1},
      {"finished from another address", [](SmallRoom& r) { r.finishTransport(2, kY, kPort, 7, 1100); },
       Stage::kChallenged, 0},
      {"seated from another address", [](SmallRoom& r) { r.seat(2, kY, kPort, 7); }, Stage::kSeated, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    SmallRoom room;
    room.take(2, kX, 7, false, 1000);
    row.again(room);
    EXPECT_EQ(room.place(2).stage, row.stage);
    EXPECT_EQ(room.slotOf(7), 2u);
    EXPECT_EQ(room.shareOf(kX), row.share);
    // A repeat from its holder's address and port.
    EXPECT_EQ(room.consider(room.place(2).ip, room.place(2).port, 7, false, 1300).verdict, Verdict::kIgnore);
    expectConsistent(room);
    room.release(2);
    EXPECT_EQ(room.slotOf(7), Admission::kNone);
    EXPECT_EQ(room.consider(kX, kPort, 7, false, 1300).verdict, Verdict::kAdmit);
  }
}

// Places of ever new addresses and connect ids come and go, two at a time:
// made ahead, each begins without asking for memory, and each that goes
// asks for none, however many came before (the tables keep no entry for
// what has gone, so they never outgrow the room reserved for them).
TEST(Admission, PlacesOfEverNewAddressesComeAndGoWithoutAskingForMemory) {
  SmallRoom room;  // 8 slots
  const auto withoutMemory = [](const std::function<void()>& step) {
    failing_allocations::failAfterOnThisThread(0);
    try {
      step();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = failing_allocations::failed();
    failing_allocations::disarm();
    return !failed;
  };
  for (uint32_t round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    for (const size_t slot : {0, 1}) {
      const auto n = static_cast<uint32_t>(2 * round + slot);
      room.prepare();
      ASSERT_TRUE(withoutMemory([&] { room.begin(slot, 0x0C000000 + n, kPort, 1000 + n, false, 1000); }))
          << "begin " << slot;
      EXPECT_EQ(room.shareOf(0x0C000000 + n), 1u);
    }
    for (const size_t slot : {0, 1}) ASSERT_TRUE(withoutMemory([&] { room.release(slot); })) << "release " << slot;
    EXPECT_EQ(room.roomPlaces(), 0u);
  }
}

}  // namespace
}  // namespace netkit

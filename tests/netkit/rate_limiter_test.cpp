#include "netkit/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>

#include "../support/failing_allocations.h"

namespace netkit {

TEST(FailureBudget, ABurstOfFailuresThenOneARefillPerAddress) {
  FailureBudget budget;
  budget.setExemptLoopback(false);
  const uint32_t a = 0x0A000001, b = 0x0A000002, loop = 0x7F000001;
  // The rows count in the budget's own terms: three at once, then one every 2 s.
  // Times are widened: past 2^32 they go on.
  const uint64_t r = 2000, wrap = 0xFFFFFF00u, quiet = 1000 + 100 * r;
  struct Step {
    const char* what;
    uint32_t ip;
    uint64_t now;
    bool fail;     // charge a failure after the check
    bool allowed;  // what allows() says at `now`
  } steps[] = {
      {"fresh", a, 1000, true, true},
      {"second", a, 1100, true, true},
      {"third", a, 1200, true, true},
      {"spent", a, 1300, false, false},
      {"others untouched", b, 1300, false, true},
      {"still spent", a, 1000 + r - 1, false, false},
      {"one earned back", a, 1000 + r, true, true},
      {"spent again", a, 1000 + r + 1, false, false},
      {"all earned back", a, 1000 + 5 * r, true, true},
      // After a long quiet spell the burst is three again, not the spell's worth.
      {"quiet", a, quiet, true, true},
      {"quiet", a, quiet + 1, true, true},
      {"quiet", a, quiet + 2, true, true},
      {"spent after the quiet burst", a, quiet + 3, false, false},
      {"one earned back after it", a, quiet + r, false, true},
      {"loopback counts when not exempt", loop, quiet + 9000, true, true},
      {"loopback", loop, quiet + 9001, true, true},
      {"loopback", loop, quiet + 9002, true, true},
      {"loopback spent", loop, quiet + 9003, false, false},
      {"across the clock wrap", b, wrap, true, true},
      {"across the clock wrap", b, wrap + 1, true, true},
      {"across the clock wrap", b, wrap + 2, true, true},
      {"spent across the wrap", b, (uint64_t{1} << 32) + 500, false, false},
      {"earned back across the wrap", b, wrap + r, false, true},
  };
  EXPECT_EQ(FailureBudget::kRefillMs, r);
  EXPECT_EQ(FailureBudget::kBurst, 3u);
  for (const auto& s : steps) {
    EXPECT_EQ(budget.allows(s.ip, s.now), s.allowed) << s.what << " at " << s.now;
    if (s.fail) budget.charge(s.ip, s.now);
  }
  FailureBudget exempt;  // loopback exempt by default
  for (int i = 0; i < 10; ++i) exempt.charge(loop, 100);
  EXPECT_TRUE(exempt.allows(loop, 100));
}

namespace {

// The two limits kept per address, driven alike: one call (an attempt, or a
// failure charged) from ip at now, and the entries each keeps.
struct Table {
  const char* name;
  uint32_t lapseMs;  // how long a single call's entry carries something
  std::function<void(uint32_t ip, uint64_t now)> call;
  std::function<const AddressMoments&()> table;
  // Whether ip may go on at now.
  std::function<bool(uint32_t ip, uint64_t now)> free;
  uint32_t callsToSpend;  // calls at one moment after which ip may not go on
};

struct Limits {
  ConnectionRateLimiter limiter;
  FailureBudget budget;
  const Table tables[2] = {
      {"attempts", ConnectionRateLimiter::kWindowMs, [this](uint32_t ip, uint64_t now) { limiter.allow(ip, now); },
       [this]() -> const AddressMoments& { return limiter.table(); },
       [this](uint32_t ip, uint64_t now) { return limiter.allow(ip, now); }, 1},
      {"failures", FailureBudget::kRefillMs, [this](uint32_t ip, uint64_t now) { budget.charge(ip, now); },
       [this]() -> const AddressMoments& { return budget.table(); },
       [this](uint32_t ip, uint64_t now) { return budget.allows(ip, now); }, FailureBudget::kBurst},
  };
  Limits() { budget.setExemptLoopback(false); }
};

}  // namespace

TEST(AddressMoments, ACallLooksAtAFewEntriesHoweverManyAddressesAFloodLeft) {
  Limits limits;
  const uint32_t first = 0x0A000000, t = 5000;
  for (const Table& table : limits.tables) {
    SCOPED_TRACE(table.name);
    // An address's entry still counts after a flood from others...
    for (int i = 0; i < 3; ++i) table.call(first, t);
    uint64_t most = 0;
    // ...of as many addresses as the admission's tables ever see, all of
    // their entries in force together.
    for (uint32_t i = 1; i < 65536; ++i) {
      const uint64_t before = table.table().looked();
      table.call(first + i, t + static_cast<uint32_t>(uint64_t{i} * (table.lapseMs / 2) / 65536));
      most = std::max(most, table.table().looked() - before);
    }
    EXPECT_EQ(table.table().size(), 65536u);
    EXPECT_LE(most, AddressMoments::kLooksPerCall);
  }
  EXPECT_FALSE(limits.limiter.allow(first, t + ConnectionRateLimiter::kWindowMs - 1));
  EXPECT_FALSE(limits.budget.allows(first, t + FailureBudget::kRefillMs - 1));
  EXPECT_TRUE(limits.budget.allows(first, t + FailureBudget::kRefillMs));
}

TEST(AddressMoments, LapsedEntriesGoAsCallsComeSoAFloodKeepsFewOfThem) {
  Limits limits;
  for (const Table& table : limits.tables) {
    SCOPED_TRACE(table.name);
    // A new address every millisecond: lapseMs of them are in force at once,
    // and the table keeps not many more.
    const uint32_t flood = 65536;
    size_t most = 0;
    for (uint32_t i = 0; i < flood; ++i) {
      table.call(0x0A000000 + i, i);
      most = std::max(most, table.table().size());
    }
    EXPECT_LE(most, 2 * table.lapseMs + AddressMoments::kLooksPerCall);
    // Once all have lapsed, one address's calls clear them away.
    const uint32_t later = flood + table.lapseMs;
    for (uint32_t i = 0; i < flood; ++i) table.call(0x0B000000, later + i * table.lapseMs);
    EXPECT_EQ(table.table().size(), 1u);
  }
}

// Each allocation of a call fails in turn: the call leaves the table as it
// was, every entry still looked at in turn, so that all go once lapsed.
TEST(AddressMoments, ACallThatFindsNoMemoryLeavesEveryEntryToBeLookedAtInTurn) {
  for (const size_t entries : {127u, 128u, 200u}) {
    for (size_t t = 0; t < 2; ++t) {
      for (long n = 0;; ++n) {
        ASSERT_LT(n, 100) << "allocations never ran out";
        Limits limits;
        const Table& table = limits.tables[t];
        SCOPED_TRACE(testing::Message() << table.name << ", " << entries << " entries, allocation " << n);
        for (uint32_t i = 0; i < entries; ++i) table.call(0x0A000000 + i, 1000);
        const size_t before = table.table().size();
        bool threw = false;
        failing_allocations::failAfterOnThisThread(n);
        try {
          table.call(0x0B000000, 1000);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const bool failed = failing_allocations::failed();
        failing_allocations::disarm();
        EXPECT_EQ(threw, failed);
        EXPECT_EQ(table.table().size(), before + (failed ? 0 : 1));
        // Once all have lapsed, one address's calls clear them away.
        for (uint32_t i = 1; i <= entries; ++i) table.call(0x0C000000, 1000 + i * table.lapseMs);
        EXPECT_EQ(table.table().size(), 1u);
        if (!failed) break;
      }
    }
  }
}

TEST(AddressMoments, AnEntryLapsesHoweverLongAgoItWasMade) {
  const uint64_t half = 0x80000000u, minute = 60000, wrap = uint64_t{1} << 32;
  const struct Row {
    const char* what;
    uint64_t at;
    uint64_t later;  // ms after `at`, lapse: the table's lapseMs
    bool lapse;
    bool free;
  } rows[] = {
      {"in force", 1000, 0, true, false},
      {"lapsed", 1000, 1, true, true},
      {"half the wrap later", 1000, half, false, true},
      {"half the wrap and a minute later", 1000, half + minute, false, true},
      {"in force past the wrap", wrap - 0x100, 0, true, false},
      {"lapsed past the wrap", wrap - 0x100, 1, true, true},
      {"three wraps and a minute later", wrap - 0x100, 3 * wrap + minute, false, true},
  };
  for (const Row& row : rows) {
    Limits limits;
    for (const Table& table : limits.tables) {
      SCOPED_TRACE(std::string(table.name) + ": " + row.what);
      const uint32_t ip = 0x0A000001;
      for (uint32_t i = 0; i < table.callsToSpend; ++i) table.call(ip, row.at);
      // An in-force row reads one ms short of the lapse.
      const uint64_t later = row.lapse ? table.lapseMs - 1 + row.later : row.later;
      EXPECT_EQ(table.free(ip, row.at + later), row.free);
    }
  }
}

TEST(FailureBudget, AQuietAddressEarnsBackAtMostItsBurstWhileOthersAreQueuedAheadOfIt) {
  const uint32_t a = 0x0A000001;
  for (const uint32_t quiet : {FailureBudget::kBurst * FailureBudget::kRefillMs, 60000u, 3600000u}) {
    SCOPED_TRACE(quiet);
    FailureBudget budget;
    budget.setExemptLoopback(false);
    budget.charge(a, 1000);
    // Charges of others put a's entry far back in the turn, so that no
    // charge of its own drops the lapsed entry soon.
    for (uint32_t i = 1; i <= 64; ++i) budget.charge(a + i, 1000);
    const uint32_t now = 1000 + quiet;
    uint32_t failures = 0;
    while (failures < 100 && budget.allows(a, now)) {
      budget.charge(a, now);
      ++failures;
    }
    EXPECT_EQ(failures, FailureBudget::kBurst);
  }
}

}  // namespace netkit

#include "server/indexed_bans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/ban_list.h"
#include "ban_list_access.h"
#include "work_dir_test.h"

namespace {

// The rules the index must give the same answers as: a plain scan.
const Ban* firstEqual(const std::vector<Ban>& bans, const Ban& query) {
  for (const Ban& ban : bans) {
    if (matchesEqual(ban, query)) return &ban;
  }
  return nullptr;
}

const Ban* firstSharing(const std::vector<Ban>& bans, const Ban& query) {
  for (const Ban& ban : bans) {
    if (sharesAnyText(ban, query)) return &ban;
  }
  return nullptr;
}

// Bans drawn from few values, so that groups are shared and queries match
// several bans; every ban is told apart by its uid.
class BanMaker {
 public:
  explicit BanMaker(unsigned seed) : random_(seed) {}

  Ban ban() {
    Ban b;
    b.name = pick({"ann", "bob", "cid", "dan"});
    b.ip = pick({"", "10.0.0.1", "10.0.0.2"});
    b.reason = pick({"", "spam", "grief"});
    b.timestamp = pick({0u, 100u, 101u, 102u, 103u});
    if (coin(3)) b.meta["level"] = static_cast<int32_t>(number(3));
    b.uid = "u" + std::to_string(next_++);
    return b;
  }
  // A query setting some of the fields of a ban like those above.
  Ban query() {
    const Ban like = ban();
    Ban q;
    if (coin(2)) q.name = like.name;
    if (coin(3)) q.ip = like.ip;
    if (coin(3)) q.reason = like.reason;
    if (coin(3)) q.timestamp = like.timestamp;
    if (coin(4)) q.meta = like.meta;
    if (coin(8)) q.uid = "u" + std::to_string(number(next_ + 1));
    return q;
  }
  size_t number(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random_); }
  bool coin(size_t oneIn) { return number(oneIn) == 0; }

 private:
  template <class T>
  T pick(std::initializer_list<T> values) {
    return values.begin()[number(values.size())];
  }
  std::mt19937 random_;
  size_t next_ = 0;
};

// The place of the `k`th ban in list order.
IndexedBans::Slot placeOf(const IndexedBans& bans, size_t k) {
  for (IndexedBans::Slot slot = 0; slot < bans.slotCount(); ++slot) {
    if (bans.live(slot) && k-- == 0) return slot;
  }
  ADD_FAILURE() << "no ban " << k;
  return 0;
}

// Closing the gaps goes a few places at a time between changes of every
// kind: after each change and each step, every lookup answers as a plain
// scan of the list does, and a walk's places stay put.
TEST(IndexedBansTest, LookupsMatchAPlainScanAtEveryStepOfClosingTheGaps) {
  IndexedBans bans(/*fewGaps=*/8, /*stepPlaces=*/3);
  std::vector<Ban> model;
  BanMaker make(7);
  size_t stepsWhileClosing = 0, rounds = 0;

  auto check = [&](size_t op) {
    ASSERT_EQ(bans.size(), model.size()) << "op " << op;
    ASSERT_EQ(bans.list(), model) << "op " << op;
    for (int q = 0; q < 12; ++q) {
      const Ban query = q == 0 ? Ban{} : make.query();
      const Ban* expected = firstEqual(model, query);
      const Ban* found = bans.findEqual(query);
      ASSERT_EQ(found == nullptr, expected == nullptr) << "op " << op;
      if (found) {
        ASSERT_EQ(*found, *expected) << "op " << op;
      }
      expected = firstSharing(model, query);
      found = bans.findAny(query);
      ASSERT_EQ(found == nullptr, expected == nullptr) << "op " << op;
      if (found) {
        ASSERT_EQ(*found, *expected) << "op " << op;
      }
    }
  };
  auto eraseAt = [&](size_t k) {
    bans.erase(placeOf(bans, k));
    model.erase(model.begin() + static_cast<ptrdiff_t>(k));
  };

  for (size_t op = 0; op < 3000; ++op) {
    const size_t kind = make.number(20);
    if (kind < 9 || model.empty()) {
      const Ban ban = make.ban();
      bans.append(ban);
      model.push_back(ban);
    } else if (kind < 15) {
      eraseAt(make.number(model.size()));
    } else if (kind < 16) {
      // Many at once: the gaps reach half the bans.
      for (size_t n = model.size() / 2; n > 0; --n) eraseAt(make.number(model.size()));
    } else if (kind < 18) {
      const uint32_t seconds = 100 + static_cast<uint32_t>(make.number(5));
      const size_t ended = std::erase_if(model, [seconds](const Ban& b) { return banEnded(b, seconds); });
      ASSERT_EQ(bans.purge(seconds), ended) << "op " << op;
    } else {
      // A walk: its places stay put whatever changes meanwhile.
      const IndexedBans::Hold hold(bans);
      const IndexedBans::Slot slot = placeOf(bans, make.number(model.size()));
      const Ban held = bans.at(slot);
      const size_t places = bans.slotCount();
      const Ban added = make.ban();
      bans.append(added);
      model.push_back(added);
      bans.compact();
      ASSERT_TRUE(bans.live(slot));
      ASSERT_EQ(bans.at(slot), held) << "op " << op;
      ASSERT_EQ(bans.slotCount(), places + 1) << "op " << op;
    }
    ASSERT_NO_FATAL_FAILURE(check(op));
    const bool wasClosing = bans.compacting();
    bans.compact();
    stepsWhileClosing += bans.compacting();
    rounds += wasClosing && !bans.compacting();
    ASSERT_NO_FATAL_FAILURE(check(op));
  }
  // The closing was under way through much of the run, round after round.
  EXPECT_GT(stepsWhileClosing, 300u);
  EXPECT_GT(rounds, 10u);
}

// A list in a fresh working folder whose saves are not written.
class BanListChurnTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    list = std::make_unique<BanList>((dir_ / "bans.json").string(), *log_);
    saveOf(*list) = [] { return true; };
  }
  void TearDown() override {
    list.reset();
    WorkDirTest::TearDown();
  }
  static Ban named(const std::string& name, uint32_t timestamp = 0) {
    Ban ban;
    ban.name = name;
    ban.timestamp = timestamp;
    return ban;
  }

  std::unique_ptr<BanList> list;
};

// Banning and unbanning over and over, with no tick in between, leaves no
// more places behind than a bounded number of gaps: removals close them.
TEST_F(BanListChurnTest, BanUnbanChurnKeepsTheStoredPlacesBounded) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(list->add(named("keep" + std::to_string(i))));
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    const Ban ban = named("churn" + std::to_string(i));
    ASSERT_TRUE(list->add(ban));
    ASSERT_EQ(list->remove(ban, false), 1u);
    most = std::max(most, BanListAccess::bans(*list).places());
  }
  EXPECT_EQ(list->size(), 100u);
  EXPECT_LT(most, 3000u);
}

// Each expiry pass removes exactly the bans whose end is before the pass's
// second (one ending at that second stays), none else, while bans come,
// go and get new ends (removed and added again) between the passes.
TEST_F(BanListChurnTest, ExpiryRemovesExactlyTheEndedBans) {
  BanMaker make(11);
  std::vector<Ban> model;
  uint32_t now = 1'700'000'000, nowMs = 0;
  auto endNear = [&] { return make.coin(4) ? 0 : now - 3 + static_cast<uint32_t>(make.number(8)); };
  int made = 0, passesRemoving = 0;
  for (int pass = 0; pass < 300; ++pass) {
    for (int change = 0; change < 8; ++change) {
      const size_t kind = make.number(6);
      if (kind < 3 || model.empty()) {
        const Ban ban = named("b" + std::to_string(made++), endNear());
        ASSERT_TRUE(list->add(ban));
        model.push_back(ban);
        continue;
      }
      const size_t k = make.number(model.size());
      ASSERT_EQ(list->remove(model[k], false), 1u);
      Ban ban = model[k];
      model.erase(model.begin() + static_cast<ptrdiff_t>(k));
      if (kind < 5) {
        // A new end for the same ban: it goes to the end of the list.
        ban.timestamp = ban.timestamp == now ? now - 1 : (ban.timestamp == 0 ? now : endNear());
        ASSERT_TRUE(list->add(ban));
        model.push_back(ban);
      }
    }
    if (make.coin(50)) {
      // The list replaced whole (as a load does) keeps the ends it holds.
      std::shuffle(model.begin(), model.end(), std::mt19937(pass));
      setBans(*list, model);
    }
    nowMs += 60001;
    list->update(nowMs, now);
    passesRemoving += std::erase_if(model, [now](const Ban& b) { return banEnded(b, now); }) > 0;
    ASSERT_EQ(list->bans(), model) << "pass " << pass;
    now += static_cast<uint32_t>(make.number(3));
  }
  EXPECT_GT(passesRemoving, 100);
}

}  // namespace

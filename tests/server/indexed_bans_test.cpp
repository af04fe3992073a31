#include "server/indexed_bans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/ban_list.h"
#include "../support/failing_allocations.h"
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

// Whether `bans` answers `query` as a plain scan of `model` does.
void expectAnswersAsAPlainScan(const IndexedBans& bans, const std::vector<Ban>& model, const Ban& query) {
  const Ban* expected = firstEqual(model, query);
  const Ban* found = bans.findEqual(query);
  ASSERT_EQ(found == nullptr, expected == nullptr);
  if (found) {
    ASSERT_EQ(*found, *expected);
  }
  expected = firstSharing(model, query);
  found = bans.findAny(query);
  ASSERT_EQ(found == nullptr, expected == nullptr);
  if (found) {
    ASSERT_EQ(*found, *expected);
  }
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
    SCOPED_TRACE("op " + std::to_string(op));
    ASSERT_EQ(bans.size(), model.size());
    ASSERT_EQ(bans.list(), model);
    for (int q = 0; q < 12; ++q) ASSERT_NO_FATAL_FAILURE(expectAnswersAsAPlainScan(bans, model, q == 0 ? Ban{} : make.query()));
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

namespace fa = failing_allocations;

// Ban `i` of a large list, shaped like a player's: a name and uid of its
// own, an address shared by three, one reason for all, and an end shared
// by a run of `endRun` bans.
Ban playerBan(size_t i, size_t endRun) {
  Ban ban;
  ban.name = "player" + std::to_string(i);
  ban.uid = "uid-of-player-" + std::to_string(i);
  ban.ip = "10.0." + std::to_string(i / 3);
  ban.reason = "griefing";
  ban.timestamp = 1000 + static_cast<uint32_t>(i / endRun);
  return ban;
}

// Queries of every kind on a list of playerBan()s below `count`: by each
// field alone, by two together, for no ban, and the empty one.
std::vector<Ban> playerQueries(size_t count, size_t endRun, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Ban> queries{Ban{}};
  for (int q = 0; q < 4; ++q) {
    const Ban like = playerBan(std::uniform_int_distribution<size_t>(0, count - 1)(random), endRun);
    for (auto member : {&Ban::name, &Ban::uid, &Ban::ip}) {
      Ban query;
      query.*member = like.*member;
      queries.push_back(query);
    }
    Ban query;
    query.reason = like.reason;
    query.timestamp = like.timestamp;
    queries.push_back(query);
    query.ip = like.ip;
    queries.push_back(query);
  }
  Ban nobody;
  nobody.name = "nobody";
  nobody.reason = "griefing";
  queries.push_back(nobody);
  return queries;
}

// How many groups the bans of `model` make: one for each value of a field.
size_t groupsOf(const std::vector<Ban>& model) {
  std::set<std::pair<int, std::string>> values;
  for (const Ban& ban : model) {
    for (size_t i = 0; i < std::size(kBanTextFields); ++i) {
      if (!(ban.*kBanTextFields[i].member).empty()) values.emplace(i, ban.*kBanTextFields[i].member);
    }
    if (ban.timestamp != 0) values.emplace(-1, std::to_string(ban.timestamp));
  }
  return values.size();
}

// Runs `work` with every allocation failing; true when one was tried.
template <class Work>
bool allocates(Work work) {
  fa::failAbove(0);
  bool threw = false;
  try {
    work();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const bool tried = fa::failed();
  fa::disarm();
  return threw || tried;
}

// A list grown one ban at a time far past the sizes where its places, its
// index and its largest groups grow never asks for a block anywhere near
// the list's size: no change copies the list. Removals, expiry and closing
// the gaps ask for none at all, and lookups stay right throughout.
TEST(IndexedBansTest, GrowingAndClosingNeverAllocateInProportionToTheList) {
  // Far below the list's places (over 5 MB) and its index, above the most
  // a single change may need.
  constexpr size_t kBound = 128 * 1024;
  constexpr size_t kBans = 24000, kEndRun = 4000;
  IndexedBans bans;
  std::vector<Ban> model;
  for (size_t i = 0; i < kBans; ++i) {
    Ban ban = playerBan(i, kEndRun);
    model.push_back(ban);
    fa::failAbove(kBound);
    bool threw = false;
    try {
      bans.append(std::move(ban));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fa::disarm();
    ASSERT_FALSE(threw) << "ban " << i;
  }
  ASSERT_EQ(bans.list(), model);
  const std::vector<Ban> queries = playerQueries(kBans, kEndRun, 3);
  for (const Ban& query : queries) ASSERT_NO_FATAL_FAILURE(expectAnswersAsAPlainScan(bans, model, query));

  // The first run's end passes and every third of the rest goes: past the
  // line, so closing starts.
  size_t purged = 0;
  EXPECT_FALSE(allocates([&] { purged = bans.purge(1001); }));
  EXPECT_EQ(purged, kEndRun);
  std::erase_if(model, [](const Ban& b) { return banEnded(b, 1001); });
  EXPECT_FALSE(allocates([&] {
    for (IndexedBans::Slot slot = 0; slot < bans.slotCount(); ++slot) {
      if (bans.live(slot) && std::stoul(bans.at(slot).name.substr(6)) % 3 == 0) bans.erase(slot);
    }
  }));
  std::erase_if(model, [](const Ban& b) { return std::stoul(b.name.substr(6)) % 3 == 0; });
  ASSERT_EQ(bans.list(), model);

  // Closing, a step at a time, with bans added between the steps.
  size_t steps = 0;
  for (size_t added = kBans; steps == 0 || bans.compacting(); ++steps) {
    ASSERT_LT(steps, 1000u);
    EXPECT_FALSE(allocates([&] { bans.compact(); })) << "step " << steps;
    if (steps % 4 == 0) {
      Ban ban = playerBan(added++, kEndRun);
      model.push_back(ban);
      fa::failAbove(kBound);
      EXPECT_NO_THROW(bans.append(std::move(ban)));
      fa::disarm();
    }
    if (steps % 5 == 0) {
      SCOPED_TRACE("step " + std::to_string(steps));
      for (const Ban& query : queries) ASSERT_NO_FATAL_FAILURE(expectAnswersAsAPlainScan(bans, model, query));
    }
  }
  EXPECT_GT(steps, 40u);
  EXPECT_EQ(bans.list(), model);
  EXPECT_EQ(bans.slotCount(), model.size());
  // The emptied places went back, and so did the groups of the bans gone.
  EXPECT_LT(bans.places(), model.size() + 1024);
  EXPECT_EQ(bans.groups(), groupsOf(model));
  for (const Ban& query : queries) ASSERT_NO_FATAL_FAILURE(expectAnswersAsAPlainScan(bans, model, query));
}

// An append whose n-th allocation fails, for every n, throws with the list
// as it was (its bans, ids, groups and answers), and the list goes on: the
// next try appends. The list grows past the points where its places, its
// index, a shared group and the count of ends take more memory.
TEST(IndexedBansTest, AnAppendFailingAtAnyAllocationLeavesTheListAsItWas) {
  constexpr size_t kBans = 4500, kEndRun = 50;
  IndexedBans bans;
  std::vector<Ban> model;
  uint64_t nextId = 1;
  size_t failures = 0;
  for (size_t i = 0; i < kBans; ++i) {
    const Ban ban = playerBan(i, kEndRun);
    SCOPED_TRACE("ban " + std::to_string(i));
    // The answers a failed append must leave: for each field of the ban
    // alone, the first ban holding it and how many places a walk visits.
    std::vector<Ban> queries;
    for (auto member : {&Ban::name, &Ban::uid, &Ban::ip, &Ban::reason}) {
      Ban query;
      query.*member = ban.*member;
      queries.push_back(query);
    }
    Ban ending;
    ending.timestamp = ban.timestamp;
    queries.push_back(ending);
    auto answers = [&] {
      std::vector<std::tuple<const Ban*, const Ban*, size_t>> found;
      for (const Ban& query : queries)
        found.emplace_back(bans.findEqual(query), bans.findAny(query), bans.candidates(query)->size());
      return found;
    };
    const auto before = answers();
    const size_t groups = bans.groups(), slots = bans.slotCount();
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 100);
      Ban copy = ban;
      uint64_t id = 0;
      bool threw = false;
      fa::failAfter(n);
      try {
        id = bans.append(std::move(copy));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const bool failed = fa::failed();
      fa::disarm();
      ASSERT_EQ(threw, failed) << "allocation " << n;
      if (!threw) {
        EXPECT_EQ(id, nextId++);
        break;
      }
      ++failures;
      SCOPED_TRACE("allocation " + std::to_string(n));
      ASSERT_EQ(bans.size(), model.size());
      ASSERT_EQ(bans.slotCount(), slots);
      ASSERT_EQ(bans.groups(), groups);
      ASSERT_EQ(answers(), before);
    }
    model.push_back(ban);
    if (i % 500 == 0 || i + 1 == kBans) {
      ASSERT_EQ(bans.list(), model);
      for (const Ban& query : playerQueries(i + 1, kEndRun, static_cast<unsigned>(i)))
        ASSERT_NO_FATAL_FAILURE(expectAnswersAsAPlainScan(bans, model, query));
    }
  }
  EXPECT_EQ(bans.groups(), groupsOf(model));
  EXPECT_GT(failures, kBans);
}

// A list made as the server makes it (the default step) closes the gaps of
// thousands of places over many calls, at most 512 places each.
TEST(IndexedBansTest, TheDefaultStepClosesTheGapsOfALargeListOverManyCalls) {
  IndexedBans bans;
  constexpr size_t kBans = 12000;
  for (size_t i = 0; i < kBans; ++i) bans.append(playerBan(i, kBans));
  for (IndexedBans::Slot slot = 0; slot < kBans; slot += 2) bans.erase(slot);
  size_t calls = 0;
  do {
    ASSERT_LT(calls, 10000u);
    bans.compact();
    ++calls;
  } while (bans.compacting());
  EXPECT_EQ(bans.slotCount(), kBans / 2);
  EXPECT_GE(calls, kBans / 512);
}

// The bans a walk of `query`'s candidates reaches, in the order it reaches
// them. A place read from memory the group gave back may point anywhere.
std::vector<Ban> walked(const IndexedBans& bans, const Ban& query) {
  std::vector<Ban> reached;
  const IndexedBans::Group& group = *bans.candidates(query);
  for (size_t k = 0; k < group.size(); ++k) {
    const IndexedBans::Slot slot = group[k];
    if (slot >= bans.slotCount()) {
      ADD_FAILURE() << "place " << k << " of " << group.size() << " is " << slot << ", past the list";
      break;
    }
    if (bans.live(slot)) reached.push_back(bans.at(slot));
  }
  return reached;
}

// A group takes each of its forms (its own two places, one array, chunks)
// as a value comes to be shared by more bans, and keeps its form when
// removals and a closing round shrink it. One more ban with the value then
// joins it, and a walk of the group reaches every ban holding the value,
// in order.
TEST(IndexedBansTest, AGroupShrunkByAClosingRoundThenGrownReachesEveryBanOfItsValue) {
  struct Row {
    size_t grown, kept;
  };
  const Row rows[] = {
      {1, 1},       {2, 1},       {3, 2},       {3, 3},       {5, 4},       // its own places, a first array
      {1024, 1000}, {1024, 1024}, {1025, 1024}, {1025, 1025},               // one array full, a first chunk
      {1501, 1500}, {1501, 1027}, {1501, 600},                             // back to one chunk or staying past it
      {2048, 2047}, {2049, 2048}, {3000, 2049}, {5000, 1025}, {5000, 10},  // chunks given back
  };
  Ban shared;
  shared.reason = "shared";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.grown) + " bans sharing a value, " + std::to_string(row.kept) + " kept");
    IndexedBans bans(/*fewGaps=*/1);
    std::vector<Ban> model;
    // Each sharing ban followed by one of another value, which all go: the
    // gaps are over half the bans, so a round closes them.
    for (size_t i = 0; i < row.grown; ++i) {
      Ban ban = shared;
      ban.name = "sharing" + std::to_string(i);
      model.push_back(ban);
      bans.append(std::move(ban));
      Ban other;
      other.name = "other" + std::to_string(i);
      other.reason = "other";
      bans.append(std::move(other));
    }
    ASSERT_EQ(walked(bans, shared), model);
    for (IndexedBans::Slot slot = 1; slot < bans.slotCount(); slot += 2) bans.erase(slot);
    const size_t removed = row.grown - row.kept;
    for (size_t r = removed; r-- > 0;) {
      const size_t k = r * row.grown / removed;
      bans.erase(static_cast<IndexedBans::Slot>(2 * k));
      model.erase(model.begin() + static_cast<ptrdiff_t>(k));
    }
    bans.compact();
    ASSERT_TRUE(bans.compacting());
    for (int calls = 0; bans.compacting(); ++calls) {
      ASSERT_LT(calls, 1000);
      bans.compact();
    }
    ASSERT_EQ(bans.slotCount(), row.kept);
    ASSERT_EQ(walked(bans, shared), model);

    Ban last = shared;
    last.name = "last";
    model.push_back(last);
    bans.append(std::move(last));
    EXPECT_EQ(bans.list(), model);
    EXPECT_EQ(walked(bans, shared), model);
    for (const Ban& ban : model) {
      const Ban* found = bans.findEqual(ban);
      ASSERT_NE(found, nullptr) << ban.name;
      EXPECT_EQ(*found, ban);
    }
  }
}

// The index splits a bucket for each group that comes: however many groups
// there are, a lookup walks past only a few others in its bucket.
TEST(IndexedBansTest, TheIndexBucketsGrowWithItsGroups) {
  IndexedBans bans;
  size_t next = 0;
  for (size_t groups : {1'000, 20'000, 100'000, 300'000}) {
    while (bans.groups() < groups) bans.append(playerBan(next++, 1000));
    EXPECT_LE(bans.longestChain(), 16u) << bans.groups() << " groups";
  }
}

// The longest chain where it is known: none in an empty index, and one for
// a lone group wherever its bucket lies, in an index of one segment or in
// one grown to several and emptied again.
TEST(IndexedBansTest, TheLongestChainIsKnownForALoneGroup) {
  auto lone = [](size_t i) {
    Ban ban;
    ban.name = "lone" + std::to_string(i);
    return ban;
  };
  struct Case {
    std::string label;
    std::function<void(IndexedBans&)> fill;
    size_t groups, longest;
  };
  std::vector<Case> cases = {{"empty", [](IndexedBans&) {}, 0, 0}};
  // Many values: their buckets lie all over the segment.
  for (size_t i = 0; i < 64; ++i) {
    cases.push_back({"one value, " + lone(i).name, [&, i](IndexedBans& b) { b.append(lone(i)); }, 1, 1});
  }
  cases.push_back({"one value left of 20,000", [&](IndexedBans& b) {
                     b.append(lone(0));
                     for (size_t next = 0; b.groups() < 20'000; ++next) b.append(playerBan(next, 1));
                     for (IndexedBans::Slot slot = 1; slot < b.slotCount(); ++slot) b.erase(slot);
                     size_t calls = 0;
                     do b.compact();
                     while (b.compacting() && ++calls < 100'000);
                   },
                   1, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IndexedBans bans;
    c.fill(bans);
    ASSERT_EQ(bans.groups(), c.groups);
    EXPECT_EQ(bans.longestChain(), c.longest);
  }
}

// Once the gaps of a large list are closed, the blocks left empty go back
// a few each call (the server makes one a tick): giving back most of the
// list's memory takes many calls, none of them more than a few blocks.
TEST(IndexedBansTest, EmptiedBlocksGoBackAFewEachCall) {
  constexpr size_t kBans = 100'000;
  IndexedBans bans;
  for (size_t i = 0; i < kBans; ++i) bans.append(playerBan(i, kBans));
  for (IndexedBans::Slot slot = 0; slot < kBans; ++slot) {
    if (slot % 100 != 0) bans.erase(slot);
  }
  const size_t held = bans.places();
  size_t calls = 0, giving = 0, most = 0;
  do {
    ASSERT_LT(calls, 100'000u);
    const size_t before = bans.places();
    bans.compact();
    ++calls;
    ASSERT_LE(bans.places(), before);
    if (bans.places() < before) {
      ++giving;
      most = std::max(most, before - bans.places());
    }
  } while (bans.compacting());
  EXPECT_LT(bans.places(), held / 50) << "the emptied blocks went back";
  EXPECT_LE(most, 32u * 256) << "places given back in one call";
  EXPECT_GE(giving, 10u) << "calls giving blocks back";
}

// Gaps are closed once they are both many and at least half the bans:
// lists one gap short of either line, and at it.
TEST(IndexedBansTest, GapsCloseOnceTheyAreManyAndHalfTheBans) {
  struct Row {
    size_t live, gaps;
    bool closes;
  };
  const Row rows[] = {
      {4000, 1999, false},  // one short of half the bans
      {4000, 2000, true},
      {1500, 1023, false},  // over half, one short of many
      {1500, 1024, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.live) + " bans, " + std::to_string(row.gaps) + " gaps");
    IndexedBans bans;
    for (size_t i = 0; i < row.live + row.gaps; ++i) bans.append(playerBan(i, 1000));
    // Gaps spread through the list.
    for (size_t k = 0; k < row.gaps; ++k)
      bans.erase(static_cast<IndexedBans::Slot>(k * (row.live + row.gaps) / row.gaps));
    ASSERT_EQ(bans.size(), row.live);
    bans.compact();
    EXPECT_EQ(bans.compacting(), row.closes);
    for (int calls = 0; bans.compacting() && calls < 1000; ++calls) bans.compact();
    EXPECT_EQ(bans.slotCount(), row.closes ? row.live : row.live + row.gaps);
  }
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
// more places and index groups behind than a bounded number of gaps:
// removals close them. Whenever no closing is under way, the groups are
// those of the bans kept and of the gaps left.
TEST_F(BanListChurnTest, BanUnbanChurnKeepsTheStoredPlacesAndGroupsBounded) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(list->add(named("keep" + std::to_string(i))));
  const IndexedBans& bans = BanListAccess::bans(*list);
  size_t most = 0, mostGroups = 0, closed = 0;
  for (int i = 0; i < 20000; ++i) {
    const Ban ban = named("churn" + std::to_string(i));
    ASSERT_TRUE(list->add(ban));
    const bool wasClosing = bans.compacting();
    ASSERT_EQ(list->remove(ban, false), 1u);
    most = std::max(most, bans.places());
    mostGroups = std::max(mostGroups, bans.groups());
    if (bans.compacting()) continue;
    closed += wasClosing;
    // Every ban and every gap holds one name.
    ASSERT_EQ(bans.groups(), 100 + bans.slotCount() - bans.size()) << "change " << i;
  }
  EXPECT_EQ(list->size(), 100u);
  EXPECT_LT(most, 3000u);
  EXPECT_LT(mostGroups, 3000u);
  EXPECT_GT(closed, 10u);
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

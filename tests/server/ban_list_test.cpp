#include "server/ban_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "../support/failing_allocations.h"
#include "../support/file_size_limit.h"
#include "../support/refused_attributes.h"
#include "../support/shared_console.h"
#include "../support/watched_syncs.h"
#include "foundation/logger.h"
#include "server/ban_json.h"
#include "server/ban_text_subset.h"
#include "server/server_events.h"
#include "server/startup_failure.h"
#include "ban_list_access.h"
#include "ban_list_fixture.h"

extern char** environ;

namespace {

using namespace bantest;

TEST_F(BanListTest, FindAnyMatchesAnySharedTextField) {
  setBans(*list, {makeBan("Alice", "10.0.0.1"), makeBan("", "", "AA:BB", "S1", "U1", "cheating")});
  struct Case {
    const char* label;
    Ban query;
    int expected;  // index of the ban, -1 for none
  };
  const Case cases[] = {
      {"name", makeBan("Alice"), 0},
      {"ip", makeBan("", "10.0.0.1"), 0},
      {"mac only ban matches whatever name and address", makeBan("Bob", "10.9.9.9", "AA:BB"), 1},
      {"serial", makeBan("", "", "", "S1"), 1},
      {"uid", makeBan("", "", "", "", "U1"), 1},
      {"reason", makeBan("", "", "", "", "", "cheating"), 1},
      {"first in list order wins", makeBan("Alice", "", "AA:BB"), 0},
      {"case-sensitive", makeBan("alice"), -1},
      {"no field shared", makeBan("Carol", "10.0.0.2", "CC", "S2", "U2", "spam"), -1},
      {"timestamp is not looked at", makeBan("", "", "", "", "", "", 5), -1},
      {"empty query matches nothing", Ban{}, -1},
  };
  for (const auto& c : cases) {
    const Ban* found = list->findAny(c.query);
    if (c.expected < 0) EXPECT_EQ(found, nullptr) << c.label;
    else EXPECT_TRUE(found && *found == list->bans()[c.expected]) << c.label;
  }
}

TEST_F(BanListTest, FindEqualNeedsEveryFieldTheQuerySets) {
  Ban withMeta = makeBan("Dave", "", "", "", "", "", 1000);
  withMeta.meta = {{"level", int32_t{3}}, {"vip", true}, {"ratio", 0.5f}, {"note", std::string("x")}};
  Ban nanMeta = makeBan("Nan");
  nanMeta.meta = {{"f", std::nanf("")}};
  setBans(*list, {makeBan("Bob", "1.2.3.4"), withMeta, nanMeta});

  auto metaQuery = [](std::map<std::string, BanMetaValue> m, std::string name = "") {
    Ban q = makeBan(std::move(name));
    q.meta = std::move(m);
    return q;
  };
  struct Case {
    const char* label;
    Ban query;
    int expected;
  };
  const Case cases[] = {
      {"name alone equals the ban with name and ip", makeBan("Bob"), 0},
      {"name and ip", makeBan("Bob", "1.2.3.4"), 0},
      {"one field differs", makeBan("Bob", "1.2.3.5"), -1},
      {"empty query equals the first ban", Ban{}, 0},
      {"timestamp equal", makeBan("Dave", "", "", "", "", "", 1000), 1},
      {"timestamp differs", makeBan("Dave", "", "", "", "", "", 999), -1},
      {"meta subset", metaQuery({{"level", int32_t{3}}}), 1},
      {"meta several keys", metaQuery({{"vip", true}, {"ratio", 0.5f}, {"note", std::string("x")}}), 1},
      {"meta value differs", metaQuery({{"level", int32_t{4}}}), -1},
      {"meta other alternative", metaQuery({{"level", 3.0f}}), -1},
      {"meta bool is not int", metaQuery({{"vip", int32_t{1}}}), -1},
      {"meta key missing", metaQuery({{"other", true}}), -1},
      {"NaN equals nothing", metaQuery({{"f", std::nanf("")}}, "Nan"), -1},
  };
  for (const auto& c : cases) {
    const Ban* found = list->findEqual(c.query);
    if (c.expected < 0) EXPECT_EQ(found, nullptr) << c.label;
    else EXPECT_TRUE(found && *found == list->bans()[c.expected]) << c.label;
  }
}

TEST_F(BanListTest, IsEmptyOnlyWithoutAnyField) {
  EXPECT_TRUE(Ban{}.isEmpty());
  Ban b;
  b.reason = "r";
  EXPECT_FALSE(b.isEmpty());
  b = Ban{};
  b.timestamp = 1;
  EXPECT_FALSE(b.isEmpty());
  b = Ban{};
  b.meta["k"] = false;
  EXPECT_FALSE(b.isEmpty());
}

TEST_F(BanListTest, AddRaisesOnBanAndSavesUnlessDuplicateOrCancelled) {
  countSaves();
  setBans(*list, {makeBan("Bob", "1.2.3.4")});

  // Equal in every field it sets to an existing ban: refused, no event.
  EXPECT_FALSE(list->add(makeBan("Bob")));
  EXPECT_TRUE(events.banned.empty());
  EXPECT_EQ(saves, 0);

  events.cancelBan = {1};
  EXPECT_FALSE(list->add(makeBan("Eve")));
  ASSERT_EQ(events.banned.size(), 1u);
  EXPECT_EQ(events.banned[0].name, "Eve");
  EXPECT_EQ(list->bans().size(), 1u);
  EXPECT_EQ(saves, 0);

  EXPECT_TRUE(list->add(makeBan("Eve", "", "", "", "", "spam")));
  EXPECT_EQ(events.banned.size(), 2u);
  ASSERT_EQ(list->bans().size(), 2u);
  EXPECT_EQ(list->bans()[1].reason, "spam");
  EXPECT_EQ(saves, 1);
}

TEST_F(BanListTest, RemoveRaisesOnUnbanPerMatchAndSavesOnce) {
  countSaves();
  struct Case {
    const char* label;
    bool firstOnly;
    std::vector<size_t> cancel;
    uint32_t removed;
    size_t events;
    std::vector<std::string> left;  // reasons of the bans left, in order
  };
  const Case cases[] = {
      {"all, none cancelled", false, {}, 3, 3, {"other"}},
      {"all, second cancelled", false, {2}, 2, 3, {"b", "other"}},
      {"first only", true, {}, 1, 1, {"b", "other", "c"}},
      {"first only, first cancelled goes on", true, {1}, 1, 2, {"a", "other", "c"}},
      {"all cancelled", false, {1, 2, 3}, 0, 3, {"a", "b", "other", "c"}},
  };
  for (const auto& c : cases) {
    setBans(*list, {makeBan("X", "", "", "", "", "a"), makeBan("X", "", "", "", "", "b"),
                  makeBan("Y", "", "", "", "", "other"), makeBan("X", "", "", "", "", "c")});
    events = RecordingEvents{};
    events.cancelUnban = c.cancel;
    saves = 0;
    EXPECT_EQ(list->remove(makeBan("X"), c.firstOnly), c.removed) << c.label;
    EXPECT_EQ(events.unbanned.size(), c.events) << c.label;
    EXPECT_EQ(saves, c.removed > 0 ? 1 : 0) << c.label;
    std::vector<std::string> left;
    for (const auto& b : list->bans()) left.push_back(b.reason);
    EXPECT_EQ(left, c.left) << c.label;
  }

  events = RecordingEvents{};
  saves = 0;
  EXPECT_EQ(list->remove(makeBan("Nobody"), false), 0u);
  EXPECT_TRUE(events.unbanned.empty());
  EXPECT_EQ(saves, 0);
}

// Handlers that change the list while the walk goes on: a ban a handler
// removes is passed over, one it adds is reached in its turn, and the file
// ends equal to the list.
TEST_F(BanListTest, RemoveWalksOnWhileHandlersChangeTheList) {
  struct Meddler : ServerEvents {
    BanList* list = nullptr;
    std::vector<std::string> seen;
    bool nested = false;
    bool onUnban(const Ban& ban) override {
      seen.push_back(ban.reason);
      if (ban.reason == "a") {
        list->add(makeBan("X", "", "", "", "", "added"));  // a match, reached later
        list->add(makeBan("Z"));
        EXPECT_EQ(list->remove(makeBan("", "", "", "", "", "c"), false), 1u);  // a match, gone before its turn
      }
      if (ban.reason == "d" && !nested) {
        nested = true;
        list->remove(makeBan("Y"), false);  // before it in the list
        EXPECT_EQ(list->remove(makeBan("", "", "", "", "", "d"), false), 1u);  // the ban being walked
      }
      return ban.reason == "b";
    }
  } meddler;
  meddler.list = list.get();
  setServerEvents(&meddler);
  writeAll(file, "[]");
  ASSERT_TRUE(list->load());
  for (const char* reason : {"a", "b", "other", "c", "d"})
    ASSERT_TRUE(list->add(makeBan(reason == std::string("other") ? "Y" : "X", "", "", "", "", reason)));
  EXPECT_EQ(list->remove(makeBan("X"), false), 2u) << "a and added; c and d went in nested removals";
  // Nested removals raise their own events at once.
  EXPECT_EQ(meddler.seen, (std::vector<std::string>{"a", "c", "b", "d", "other", "d", "added"}));
  EXPECT_EQ(list->bans(), (std::vector<Ban>{makeBan("X", "", "", "", "", "b"), makeBan("Z")}));
  EXPECT_TRUE(list->wait());
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), list->bans());
}

// A handler's removal of many bans (enough for the list to close its gaps
// otherwise) leaves the walk it runs in where it was.
TEST_F(BanListTest, ANestedRemovalOfManyBansKeepsTheWalkInPlace) {
  struct Sweeper : ServerEvents {
    BanList* list = nullptr;
    std::vector<std::string> seen;
    bool onUnban(const Ban& ban) override {
      seen.push_back(ban.name);
      if (ban.name == "walked0") list->remove(makeBan("", "", "", "", "", "swept"), false);
      return false;
    }
  } sweeper;
  sweeper.list = list.get();
  countSaves();
  std::vector<Ban> bans;
  for (int i = 0; i < 3000; ++i) bans.push_back(makeBan("swept" + std::to_string(i), "", "", "", "", "swept"));
  for (int i = 0; i < 3; ++i) bans.insert(bans.begin() + 1000 * i, makeBan("walked" + std::to_string(i), "10.0.0.1"));
  bans.push_back(makeBan("kept", "10.0.0.2"));
  setBans(*list, bans);
  setServerEvents(&sweeper);
  EXPECT_EQ(list->remove(makeBan("", "10.0.0.1"), false), 3u);
  EXPECT_EQ(sweeper.seen.size(), 3003u);
  EXPECT_EQ(sweeper.seen.back(), "walked2");
  EXPECT_EQ(list->bans(), (std::vector<Ban>{makeBan("kept", "10.0.0.2")}));
}

// A stop requested while handlers run ends the walk: the ban whose handler
// saw it stays (its answer is not known), and what was removed before is
// saved. Also when the stop comes between two matches without handlers.
TEST_F(BanListTest, AStopEndsTheWalkOfARemoval) {
  struct Stopper : ServerEvents {
    int calls = 0;
    int stopAt = 0;
    bool stop = false;
    bool onUnban(const Ban&) override {
      if (++calls == stopAt) stop = true;
      return false;
    }
  } stopper;
  setServerEvents(&stopper);
  list->setStopCheck([&stopper] { return stopper.stop; });
  writeAll(file, "[]");
  ASSERT_TRUE(list->load());
  std::vector<Ban> bans;
  for (int i = 0; i < 3000; ++i) {
    bans.push_back(makeBan("p" + std::to_string(i), "", "", "", "", i % 2 ? "bulk" : "kept"));
    ASSERT_TRUE(list->add(bans.back()));
  }
  stopper.stopAt = 100;
  EXPECT_EQ(list->remove(makeBan("", "", "", "", "", "bulk"), false), 99u);
  EXPECT_EQ(stopper.calls, 100) << "no handler after the stop";
  // The first 99 of the bulk are gone, the 100th and the rest stay.
  std::erase_if(bans, [n = 0](const Ban& b) mutable { return b.reason == "bulk" && ++n < 100; });
  EXPECT_EQ(list->bans(), bans);
  EXPECT_EQ(list->remove(makeBan("", "", "", "", "", "bulk"), false), 0u) << "a stop ends every walk";
  EXPECT_TRUE(list->wait());
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), bans);
}

// The list against a plain vector searched from the front, over many
// changes (enough removals for the list to close its gaps): the same bans
// in the same order, the same answers to findAny and findEqual.
TEST_F(BanListTest, LookUpsAndChangesAgreeWithAPlainScanOfTheList) {
  countSaves();
  std::vector<Ban> model;
  uint64_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33) % n;
  };
  const uint32_t now = 1'700'000'000;
  auto randomBan = [&] {
    Ban b = makeBan(next(4) ? "n" + std::to_string(next(400)) : "", next(3) ? "10.0.0." + std::to_string(next(20)) : "",
                    next(8) ? "" : "m" + std::to_string(next(5)), "", next(10) ? "" : "u", next(2) ? "bulk" : "other",
                    next(4) ? 0 : now - 50 + next(100));
    if (!next(5)) b.meta["k"] = static_cast<int32_t>(next(3));
    if (!next(9)) b.meta["f"] = next(2) ? 0.0f : -0.0f;
    return b;
  };
  auto modelFind = [&model](const Ban& q, bool any) -> const Ban* {
    for (const Ban& b : model) {
      if (any ? sharesAnyText(b, q) : matchesEqual(b, q)) return &b;
    }
    return nullptr;
  };
  uint32_t tick = 0;
  for (int step = 0; step < 12000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t what = step < 4000 ? next(4) : next(10);
    Ban q = randomBan();
    if (what == 0 || (step < 4000 && what < 3)) {
      const bool added = !modelFind(q, false);
      if (added) model.push_back(q);
      ASSERT_EQ(list->add(q), added);
    } else if (what < 9) {
      // A query setting one or two of the ban's fields.
      Ban query;
      if (next(2)) query.name = q.name;
      if (next(2)) query.reason = q.reason;
      if (next(3) == 0) query.timestamp = q.timestamp;
      if (next(4) == 0) query.meta = q.meta;
      if (query.isEmpty()) query.ip = q.ip;
      if (query.isEmpty()) continue;
      const bool firstOnly = next(2);
      uint32_t removed = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (matchesEqual(*it, query) && !(removed && firstOnly)) {
          it = model.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(list->remove(query, firstOnly), removed);
    } else {
      tick += 60001;
      list->update(tick, now);
      std::erase_if(model, [now](const Ban& b) { return banEnded(b, now); });
    }
    if (step % 50 == 0) {
      ASSERT_EQ(list->bans(), model);
    }
    ASSERT_EQ(list->size(), model.size());
    const Ban probe = randomBan();
    for (const bool any : {true, false}) {
      const Ban* expected = modelFind(probe, any);
      const Ban* found = any ? list->findAny(probe) : list->findEqual(probe);
      ASSERT_EQ(found != nullptr, expected != nullptr) << (any ? "findAny" : "findEqual");
      if (found) {
        // The first in list order: the same ban, and none equal before it.
        ASSERT_EQ(*found, *expected);
      }
    }
  }
  EXPECT_EQ(list->bans(), model);
}

TEST_F(BanListTest, UpdateDropsExpiredBansOnceAMinute) {
  countSaves();
  const uint32_t now = 1'700'000'000;
  setBans(*list, {makeBan("permanent"), makeBan("past", "", "", "", "", "", now - 30),
                makeBan("now", "", "", "", "", "", now), makeBan("future", "", "", "", "", "", now + 30)});
  auto names = [this] {
    std::vector<std::string> n;
    for (const auto& b : list->bans()) n.push_back(b.name);
    return n;
  };

  // The first call purges at once, whatever the monotonic clock reads.
  const uint64_t t = 0xFFFFFF00u;  // the 32-bit clock's wrap comes on the way
  list->update(t, now);
  EXPECT_EQ(names(), (std::vector<std::string>{"permanent", "now", "future"}));

  // Within the minute nothing is looked at, even when bans have ended.
  list->update(t + 59999, now + 100);
  EXPECT_EQ(names().size(), 3u);
  // Exactly a minute later still waits (the purge time itself is not past).
  list->update(t + 60000, now + 100);
  EXPECT_EQ(names().size(), 3u);
  // Past the minute the ended ones go.
  list->update(t + 60001, now + 100);
  EXPECT_EQ(names(), (std::vector<std::string>{"permanent"}));

  // A wall clock that cannot be read removes nothing.
  auto withOld = list->bans();
  withOld.push_back(makeBan("old", "", "", "", "", "", 5));
  setBans(*list, withOld);
  list->update(t + 200000, 0xFFFFFFFFu);
  EXPECT_EQ(names().size(), 2u);

  // After a tick that lasted weeks (past half the 32-bit clock's range) the
  // purge that came due meanwhile runs at once.
  list->update(t + 200000 + 0x80000000u + 60001, now + 100);
  EXPECT_EQ(names(), (std::vector<std::string>{"permanent"}));

  // Expiry never writes the file and raises no event.
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(events.unbanned.empty());
}

// Bans that end leave gaps that the ticks close with no other change to
// the list: the places held come back to the bans.
TEST_F(BanListTest, TicksAloneGiveBackThePlacesOfEndedBans) {
  countSaves();
  const uint32_t now = 1'700'000'000;
  constexpr size_t kBans = 20000;
  std::vector<Ban> bans;
  for (size_t i = 0; i < kBans; ++i)
    bans.push_back(makeBan("p" + std::to_string(i), "", "", "", "", "", i % 200 == 0 ? 0 : now - 1));
  setBans(*list, bans);
  uint32_t nowMs = 0;
  list->update(nowMs, now);  // all but every 200th have ended
  ASSERT_EQ(list->size(), kBans / 200);
  for (int tick = 0; tick < 1000; ++tick) list->update(nowMs += 16, now);
  EXPECT_LT(BanListAccess::bans(*list).places(), kBans / 10);
  EXPECT_EQ(list->size(), kBans / 200);
}

TEST_F(BanListTest, ExpiryIsClampedNeverWrapping) {
  struct Case {
    uint32_t now;
    uint64_t minutes;
    uint32_t expected;
  };
  const Case cases[] = {
      {1000, 1, 1060},
      {1000, 0, 1000},
      {0xFFFFFF00u, 10, 0xFFFFFFFFu},
      {1'700'000'000, 71'582'788, 0xFFFFFFFFu},  // 2^32 seconds in minutes would wrap
      {1, UINT64_MAX, 0xFFFFFFFFu},
      {1, UINT64_MAX / 60 + 1, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(banExpiry(c.now, c.minutes), c.expected) << c.now << " + " << c.minutes;
}

TEST_F(BanListTest, SavedFileHasTheDocumentedLayout) {
  Ban bob = makeBan("Bob");
  bob.meta = {{"vip", true}, {"level", int32_t{3}}};
  Ban full = makeBan("N", "1.2.3.4", "MAC", "SER", "UID", "why", 1234567890);
  full.meta = {{"f", 0.1f}, {"s", std::string("t\"x")}, {"neg", int32_t{-7}}};
  setBans(*list, {bob, full});
  saveNow(*list);
  EXPECT_EQ(readAll(file),
            "[\n"
            "    {\n"
            "        \"meta\": {\n"
            "            \"level\": 3,\n"
            "            \"vip\": true\n"
            "        },\n"
            "        \"name\": \"Bob\"\n"
            "    },\n"
            "    {\n"
            "        \"ip\": \"1.2.3.4\",\n"
            "        \"mac\": \"MAC\",\n"
            "        \"meta\": {\n"
            "            \"f\": 0.10000000149011612,\n"
            "            \"neg\": -7,\n"
            "            \"s\": \"t\\\"x\"\n"
            "        },\n"
            "        \"name\": \"N\",\n"
            "        \"reason\": \"why\",\n"
            "        \"serial\": \"SER\",\n"
            "        \"timestamp\": 1234567890,\n"
            "        \"uid\": \"UID\"\n"
            "    }\n"
            "]");
  EXPECT_FALSE(fs::exists(dir / "bans.json.tmp"));

  // And it reads back to the same list.
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  ASSERT_EQ(again.bans().size(), 2u);
  EXPECT_EQ(again.bans()[0], bob);
  EXPECT_EQ(std::get<int32_t>(again.bans()[0].meta.at("level")), 3);
  EXPECT_EQ(std::get<bool>(again.bans()[0].meta.at("vip")), true);
  EXPECT_EQ(again.bans()[1], full);

  setBans(*list, {});
  saveNow(*list);
  EXPECT_EQ(readAll(file), "[]");
}

// Names may arrive in a client's code page; the file keeps their bytes.
TEST_F(BanListTest, TextsThatAreNotUtf8ReadBackToTheSameBytes) {
  std::vector<Ban> bans;
  for (int b = 0x80; b <= 0xFF; ++b) bans.push_back(makeBan("J" + std::string(1, static_cast<char>(b)) + "rg"));
  std::string run;  // every high byte in a row, between ASCII
  for (int b = 0x80; b <= 0xFF; ++b) run += static_cast<char>(b);
  Ban mixed = makeBan("a" + run + "z", "", "", "", "", "\xC3\xB6 is UTF-8, \xC3 alone is not");
  mixed.meta["k\xF6y"] = std::string("v\xE4l");
  mixed.meta["\xC3\xA9t\xC3\xA9"] = std::string("\xE2\x82\xAC 5");
  bans.push_back(mixed);
  // Texts that look like escapes, truncated and overlong sequences, surrogates.
  for (const char* text : {"100%", "%F6", "%%25", "%4", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                           "\xF0\x9F\x98\x80 ok"})
    bans.push_back(makeBan(text));
  bans.push_back(makeBan(std::string("nul\0in", 6)));
  setBans(*list, bans);
  saveNow(*list);
  EXPECT_EQ(console.str(), "");

  const std::string saved = readAll(file);
  EXPECT_NE(saved.find("\"name\": \"J%F6rg\""), std::string::npos) << "readable escape";
  EXPECT_NE(saved.find("\xC3\xB6 is UTF-8, %C3 alone is not"), std::string::npos) << "UTF-8 stays as it is";
  EXPECT_NE(saved.find("\"name\": \"%25F6\""), std::string::npos) << "the escape character is escaped";
  EXPECT_NE(saved.find("\"\xC3\xA9t\xC3\xA9\": \"\xE2\x82\xAC 5\""), std::string::npos);

  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  ASSERT_EQ(again.bans().size(), bans.size());
  for (size_t i = 0; i < bans.size(); ++i) EXPECT_EQ(again.bans()[i], bans[i]) << i;
  const Ban* found = again.findAny(makeBan("J\xF6rg"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, bans[0x76]);
  EXPECT_EQ(console.str(), "");
}

// What an owner types into the file: UTF-8 as it is, escapes in either case,
// a '%' that starts no escape.
TEST_F(BanListTest, OwnerEditedTextsLoadAsWritten) {
  writeAll(file,
           "[{\"name\": \"J\xC3\xB6rg\"}, {\"name\": \"J%f6rg\", \"reason\": \"100% sure, %zz\"},"
           " {\"name\": \"Zb%F3jca\", \"meta\": {\"note\": \"50%\"}}]");
  ASSERT_TRUE(list->load());
  ASSERT_EQ(list->bans().size(), 3u);
  EXPECT_EQ(list->bans()[0].name, "J\xC3\xB6rg");
  EXPECT_EQ(list->bans()[1].name, "J\xF6rg");
  EXPECT_EQ(list->bans()[1].reason, "100% sure, %zz");
  EXPECT_EQ(list->bans()[2].name, "Zb\xF3jca");
  EXPECT_EQ(std::get<std::string>(list->bans()[2].meta.at("note")), "50%");

  // A player in a single-byte code page is found and unbanned by name.
  const Ban* found = list->findAny(makeBan("Zb\xF3jca"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, list->bans()[2]);
  EXPECT_EQ(list->remove(makeBan("J\xF6rg"), false), 1u);
  EXPECT_TRUE(list->wait());
  EXPECT_EQ(readAll(file),
            "[\n    {\n        \"name\": \"J\xC3\xB6rg\"\n    },\n    {\n        \"meta\": {\n"
            "            \"note\": \"50%25\"\n        },\n        \"name\": \"Zb%F3jca\"\n    }\n]");
}

// A save that fails leaves the old file whole and no temporary file, says
// why once, and is tried again, on later ticks (after 1 s, then waiting
// twice as long each time) and when the list goes with the server, until
// the file holds the list.
TEST_F(BanListTest, AFailedSaveIsTriedAgainUntilTheFileHoldsTheList) {
  const std::string old = "[{\"name\":\"old\"}]";
  const Ban big = makeBan("new", "", "", "", "", std::string(64 * 1024, 'r'));
  const fs::path temp = dir / "bans.json.tmp";
  struct Obstacle {
    const char* label;
    std::string reason;
    bool folder;  // a folder where the temporary file goes; else a full disk
  } obstacles[] = {
      {"a folder in the way", temp.string() + " is a folder in the way", true},
      {"a full disk", "writing " + temp.string() + ": File too large", false},
  };
  for (const Obstacle& o : obstacles) {
    for (const bool atShutdown : {false, true}) {
      SCOPED_TRACE(std::string(o.label) + (atShutdown ? ", at shutdown" : ", on later ticks"));
      ASSERT_TRUE(loadAfresh(old));
      saveOf(*list) = [this, save = saveOf(*list)] {
        ++saves;
        return save();
      };
      console.str("");
      {
        std::optional<FileSizeLimit> fullDisk;
        if (o.folder) fs::create_directory(temp);
        else fullDisk.emplace(16 * 1024);
        EXPECT_TRUE(list->add(big));
        EXPECT_FALSE(list->wait());
        EXPECT_EQ(readAll(file), old);
        EXPECT_FALSE(fs::is_regular_file(temp));
        EXPECT_TRUE(list->unsaved());
        EXPECT_EQ(console.str(),
                  "[error] Failed to save bans file: " + file.string() + " (" + o.reason + "); it will be tried again\n");
        if (!atShutdown) {
          const uint64_t t = 0xFFFFF000u;  // across the 32-bit clock's wrap
          const uint32_t now = 1'700'000'000;
          list->update(t, now);
          list->update(t + 999, now);
          EXPECT_EQ(saves, 1) << "a second after the failure";
          list->update(t + 1000, now);
          EXPECT_EQ(saves, 2);
          EXPECT_FALSE(list->wait());
          list->update(t + 1001, now);
          list->update(t + 3000, now);
          EXPECT_EQ(saves, 2) << "two seconds after the second";
          list->update(t + 3001, now);
          EXPECT_EQ(saves, 3);
          EXPECT_FALSE(list->wait());
          EXPECT_EQ(readAll(file), old);
          // Only the first failure is reported.
          const std::string reported = console.str();
          EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
          if (o.folder) fs::remove(temp);
          fullDisk.reset();
          list->update(t + 3002, now);
          list->update(t + 7001, now);
          EXPECT_EQ(saves, 3);
          list->update(t + 7002, now);
          EXPECT_EQ(saves, 4) << "the wait doubled again";
          EXPECT_TRUE(list->wait());
          EXPECT_FALSE(list->unsaved());
          EXPECT_NE(console.str().find("Saved bans file: " + file.string() + " (the failure reported before is over)\n"),
                    std::string::npos)
              << console.str();
          list->update(t + 100000, now);
          EXPECT_EQ(saves, 4) << "nothing more to save";
        } else {
          if (o.folder) fs::remove(temp);
          fullDisk.reset();
          list.reset();  // the server goes
        }
      }
      BanList again(file.string(), *logger);
      ASSERT_TRUE(again.load());
      ASSERT_EQ(again.bans().size(), 2u);
      EXPECT_EQ(again.bans()[0].name, "old");
      EXPECT_EQ(again.bans()[1], big);
      EXPECT_FALSE(fs::exists(temp));
    }
  }
}

// While saves keep failing, each wait is twice the one before, from a second
// up to a minute, and then stays at a minute.
TEST_F(BanListTest, FailedSavesWaitTwiceAsLongUpToAMinute) {
  saveOf(*list) = [this] {
    ++saves;
    return false;
  };
  ASSERT_TRUE(list->add(makeBan("new")));
  ASSERT_EQ(saves, 1);
  const uint32_t now = 1'700'000'000;
  uint64_t t = 0xFFF00000u;  // the waits run across the 32-bit clock's wrap
  list->update(t, now);      // the first wait is timed from here
  const uint32_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (const uint32_t wait : waits) {
    SCOPED_TRACE("a wait of " + std::to_string(wait) + " ms");
    const int before = saves;
    list->update(t + wait - 1, now);
    EXPECT_EQ(saves, before) << "too early";
    list->update(t + wait, now);
    EXPECT_EQ(saves, before + 1);
    t += wait;
    list->update(t, now);  // the next wait is timed from here
  }
  // A retry that came due during a tick that lasted weeks comes at once.
  const int before = saves;
  list->update(t + 0x80000000u + 60000, now);
  EXPECT_EQ(saves, before + 1);
  EXPECT_TRUE(list->unsaved());
}

// A save that goes well ends the lengthening waits: the next failure is
// tried again after a second, not after twice the last wait.
TEST_F(BanListTest, AfterASuccessTheNextFailedSaveIsTriedAgainAfterASecond) {
  const fs::path temp = dir / "bans.json.tmp";
  saveOf(*list) = [this, save = saveOf(*list)] {
    ++saves;
    return save();
  };
  const uint32_t now = 1'700'000'000;
  uint64_t t = 5000;
  fs::create_directory(temp);
  ASSERT_TRUE(list->add(makeBan("a")));
  EXPECT_FALSE(list->wait());
  list->update(t, now);
  list->update(t + 1000, now);  // fails again: the next wait is two seconds
  ASSERT_EQ(saves, 2);
  EXPECT_FALSE(list->wait());
  fs::remove(temp);
  t += 1000;
  list->update(t, now);
  list->update(t + 2000, now);
  ASSERT_EQ(saves, 3);
  EXPECT_TRUE(list->wait());
  t += 2000;
  list->update(t, now);
  fs::create_directory(temp);
  ASSERT_TRUE(list->add(makeBan("b")));
  EXPECT_FALSE(list->wait());
  t += 10000;
  list->update(t, now);
  list->update(t + 999, now);
  EXPECT_EQ(saves, 4);
  list->update(t + 1000, now);
  EXPECT_EQ(saves, 5) << "a second after the failure";
  EXPECT_FALSE(list->wait());
  fs::remove(temp);
}

// At the end of the run a list the file does not hold is saved once more;
// when that fails it is written to a new file beside bans.json, and when
// even that cannot be done the error says how many changes are lost. Only a
// list the file holds ends the run well.
TEST_F(BanListTest, AListThatCannotBeSavedAtTheEndIsKeptBesideOrReportedLost) {
  const std::string old = "[{\"name\":\"old\"}]";
  const fs::path temp = dir / "bans.json.tmp";
  enum End { kSaved, kKeptBeside, kLost };
  struct Case {
    const char* label;
    bool folderStays;  // a folder where the temporary file goes, to the end
    bool fullDisk;     // no file over 16 KiB can be written, to the end
    End end;
  } cases[] = {
      {"the obstacle is gone at the end", false, false, kSaved},
      {"a folder in the way to the end", true, false, kKeptBeside},
      {"a full disk to the end", false, true, kLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(loadAfresh(old));
    const Ban saved = makeBan("saved");
    ASSERT_TRUE(list->add(saved));
    ASSERT_TRUE(list->wait());
    fs::create_directory(temp);
    std::vector<Ban> added;
    for (int i = 0; i < 3; ++i) {
      added.push_back(makeBan("ban" + std::to_string(i), "", "", "", "", std::string(8 * 1024, 'r')));
      ASSERT_TRUE(list->add(added.back()));
    }
    ASSERT_TRUE(list->remove(makeBan("ban1"), false));
    EXPECT_FALSE(list->wait());
    if (!c.folderStays) fs::remove(temp);
    std::optional<FileSizeLimit> fullDisk;
    if (c.fullDisk) fullDisk.emplace(16 * 1024);
    console.str("");
    EXPECT_EQ(list->close(), c.end == kSaved);
    fullDisk.reset();
    const auto kept = unsavedFiles(dir);
    const std::string said = console.str();
    const std::string before = readAll(file);
    EXPECT_NE(before.find("\"saved\""), std::string::npos);
    EXPECT_EQ(before.find("\"ban0\"") == std::string::npos, c.end != kSaved) << "the file holds the list before or after";
    switch (c.end) {
      case kSaved:
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(said.find("[error]"), std::string::npos) << said;
        break;
      case kKeptBeside: {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(bans\.json\.unsaved-\d{8}-\d{6})")))
            << kept[0];
        EXPECT_NE(said.find("[error] Bans file " + file.string() +
                            " could not be saved; the list (4 changes newer than the file) is kept as " +
                            kept[0].string() + ": put it in place of " + file.string() + " before the next start\n"),
                  std::string::npos)
            << said;
        fs::rename(kept[0], file);  // as the owner is told
        break;
      }
      case kLost:
        EXPECT_TRUE(kept.empty());
        EXPECT_NE(said.find("[error] Bans file " + file.string() +
                            " could not be saved, nor the list kept beside it (it could not be kept as " +
                            file.string() + ".unsaved-"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(": File too large): 4 changes are lost\n"), std::string::npos) << said;
        break;
    }
    if (c.end != kLost) {
      BanList again(file.string(), *logger);
      ASSERT_TRUE(again.load());
      EXPECT_EQ(again.bans(), (std::vector<Ban>{makeBan("old"), saved, added[0], added[2]}));
    }
    list.reset();  // closed once: the end is not tried again
    EXPECT_TRUE(unsavedFiles(dir).empty());
  }
}

// The owner replaces bans.json (write a file, rename it over) while the
// server saves it again and again: each of the owner's files comes out as a
// kept file, whether it arrived before a save looked or while it swapped its
// file in.
TEST_F(BanListTest, OwnerEditsMadeWhileSavesRunAreAllKept) {
  constexpr int kEdits = 150;
  auto ownersText = [](int i) { return "[{\"name\": \"owner's list " + std::to_string(i) + "\"}]"; };
  std::vector<Ban> bans;
  for (int i = 0; i < 200; ++i) bans.push_back(makeBan("player" + std::to_string(i), "10.0.0.1"));
  std::atomic<int> saves{0};
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 0; !stop; ++i) {
      bans[0].reason = std::to_string(i);  // a new text every time
      setBans(*list, bans);
      saveNow(*list);
      ++saves;
    }
  });
  int waitedOut = 0;
  for (int i = 0; i < kEdits; ++i) {
    writeAll(dir / "owner.tmp", ownersText(i));
    fs::rename(dir / "owner.tmp", file);
    // The next edit once a whole save began after this one.
    const int seen = saves;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (saves < seen + 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (saves < seen + 2) ++waitedOut;
  }
  stop = true;
  saver.join();
  EXPECT_EQ(waitedOut, 0);

  std::map<std::string, int> kept;
  for (const fs::path& p : changedFiles(dir)) ++kept[readAll(p)];
  int lost = 0;
  for (int i = 0; i < kEdits; ++i) {
    const auto it = kept.find(ownersText(i));
    if (it == kept.end()) ++lost;
    else EXPECT_EQ(it->second, 1) << ownersText(i);
  }
  EXPECT_EQ(lost, 0) << "of " << kEdits << " owner's files";
  EXPECT_EQ(kept.size(), static_cast<size_t>(kEdits)) << "only the owner's files are kept";
  EXPECT_EQ(console.str().find("[error]"), std::string::npos) << console.str();
  EXPECT_FALSE(fs::exists(dir / "bans.json.tmp"));
}

// Before a save replaces bans.json, a file the list did not read or write
// there (the owner's) is kept beside it with a warning; when it cannot be
// kept, nothing is written. With the exchange and with the plain rename that
// file systems without it get.
TEST_F(BanListTest, AnOwnersFileIsKeptBeforeASaveReplacesIt) {
  const std::string atStart = "[{\"name\": \"A\"}]";
  const std::string large = "[{\"name\": \"" + std::string(64 * 1024, 'L') + "\"}]";
  constexpr const char* kLeave = nullptr;
  const std::string kDelete;  // the owner deletes the file
  struct Case {
    const char* label;
    std::vector<const char*> owner;  // before each ban: the owner's file, kLeave or kDelete
    std::vector<std::string> kept;   // the kept files' texts, in name order
    bool fullDisk = false;           // no file over 16 KiB can be written
  };
  const std::string edit1 = "[{\"name\": \"Owner's 1\"}]", edit2 = "[{\"name\": \"Owner's 2\"}]";
  const Case cases[] = {
      {"left alone", {kLeave, kLeave}, {}},
      {"edited after start-up, before the first ban", {edit1.c_str(), kLeave}, {edit1}},
      {"edited between two bans", {kLeave, edit1.c_str()}, {edit1}},
      {"two edits within a second: two copies", {edit1.c_str(), edit2.c_str()}, {edit1, edit2}},
      {"deleted: written afresh", {kDelete.c_str(), kLeave}, {}},
      {"a copy that cannot be made: nothing written", {large.c_str()}, {}, true},
  };
  for (const bool exchange : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (exchange ? "" : ", without the exchange"));
      // Two copies must be made within one second to share a name's stamp.
      for (int attempt = 0; attempt < 5; ++attempt) {
        TearDown();
        SetUp();
        fileOf(*list).exchangeNames(exchange);
        writeAll(file, atStart);
        ASSERT_TRUE(list->load());
        console.str("");
        for (size_t i = 0; i < c.owner.size(); ++i) {
          if (c.owner[i] == kDelete.c_str()) fs::remove(file);
          else if (c.owner[i]) writeAll(file, c.owner[i]);
          std::optional<FileSizeLimit> fullDisk;
          if (c.fullDisk) fullDisk.emplace(16 * 1024);
          ASSERT_TRUE(list->add(makeBan("B" + std::to_string(i))));
          list->wait();
        }
        const auto kept = changedFiles(dir);
        auto stamp = [](const fs::path& p) { return p.filename().string().substr(18, 15); };
        if (kept.size() == 2 && stamp(kept[0]) != stamp(kept[1])) continue;
        std::vector<std::string> texts;
        std::string warnings;
        for (const fs::path& p : kept) {
          texts.push_back(readAll(p));
          EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(bans\.json\.changed-\d{8}-\d{6}(-2)?)")))
              << p;
          warnings += "[warn] Bans file " + file.string() +
                      " was changed outside the server; the changed file is kept as " + p.string() +
                      "; its bans were not applied (the list is read only at start: edit the file while the server "
                      "is stopped)\n";
        }
        EXPECT_EQ(texts, c.kept);
        const std::string saved = readAll(file);
        if (c.fullDisk) {
          EXPECT_TRUE(saved == large) << "the owner's file stays";
          EXPECT_EQ(console.str().rfind("[error] Failed to save bans file: " + file.string() +
                                            " (it was changed outside the server and it could not be kept as " +
                                            file.string() + ".changed-",
                                        0),
                    0u)
              << console.str();
          EXPECT_TRUE(list->unsaved());
        } else {
          EXPECT_NE(saved.find("\"B" + std::to_string(c.owner.size() - 1) + "\""), std::string::npos) << saved;
          EXPECT_EQ(console.str(), warnings);
        }
        EXPECT_FALSE(fs::exists(dir / "bans.json.tmp"));
        break;
      }
    }
  }
}

// Whatever is left where the temporary file goes is never written through
// nor lost: a symbolic link is removed; a save cut short (a kill or a power
// loss while it was written: no whole JSON value) is kept under the first
// free name that says so, never in place of one kept before (the same bytes
// kept there before serve), unless it holds no ban; any other file, and one
// that cannot be read, is kept as an owner's edit.
TEST_F(BanListTest, ALeftoverTemporaryFileIsNeitherWrittenThroughNorLost) {
  namespace fa = failing_allocations;
  const fs::path temp = dir / "bans.json.tmp";
  const fs::path cutShort = dir / "bans.json.cut-short";
  const fs::path victim = dir / "victim.txt";
  const std::string halfA = "[{\"name\": \"half a";
  const std::string whole = "[{\"name\": \"owner's\"}]";
  // A text too long for the room a failing memory leaves, cut short.
  const std::string longCut = "[{\"name\": \"" + std::string(1 << 20, 'n');
  // Read in several pieces (the check reads 64 KiB at a time), each of them
  // valid JSON text wherever a piece begins.
  std::string severalPieces = "[";
  for (int i = 0; severalPieces.size() < 200 * 1024; ++i) severalPieces += "{\"name\": \"owner's " + std::to_string(i) + "\"},";
  severalPieces.back() = ']';
  // A save cut short may hold bans the file lacks: it never replaces one
  // kept before.
  const auto cutShortLine = [&](const std::string& keeping) {
    return "[warn] A leftover " + temp.string() +
           " is a save cut short (the server stopped while writing it), not an owner's edit: " + keeping + "\n";
  };
  const std::string cutShortWarning =
      cutShortLine("it is kept as " + cutShort.string() + "; it holds the start of that list, with bans the file may lack");
  const std::string unmarkedWarning =
      "[warn] A leftover " + temp.string() + " holds a whole list that bears no save's mark (a save of the server's "
      "whose mark was lost, as in a copy made without extended attributes, or an owner's file a save displaced): it is "
      "kept as " + (dir / "bans.json.unmarked").string() + "; its bans were not applied\n";
  const std::string unreadWarning =
      "[warn] A leftover " + temp.string() + " could not be read through (a read failed or memory ran short), so "
      "what it holds is not known: it is kept as " + (dir / "bans.json.unmarked").string() +
      "; its bans were not applied\n";
  struct Case {
    const char* label;
    std::function<void()> leave;
    std::string console;                 // after the save
    std::vector<std::string> cut;        // what bans.json.cut-short, -2, ... hold after
    std::optional<std::string> unmarked; // what the one bans.json.unmarked holds after
    size_t memoryAbove = 0;            // allocations larger fail during the save
    bool saved = true;
  };
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(victim, temp); }, "", {}, std::nullopt},
      {"a link to nowhere", [&] { fs::create_symlink(dir / "nowhere", temp); }, "", {}, std::nullopt},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", temp); }, "", {}, std::nullopt},
      {"a save cut short", [&] { writeAll(temp, halfA); }, cutShortWarning, {halfA}, std::nullopt},
      {"a save killed as it began", [&] { writeAll(temp, ""); },
       cutShortLine("it holds no ban " + file.string() + " lacks, so it is removed"), {}, std::nullopt},
      {"a save cut short, one kept before",
       [&] {
         writeAll(cutShort, "[{\"name\": \"an earlier");
         writeAll(temp, halfA);
       },
       cutShortLine("it is kept as " + cutShort.string() + "-2, beside one kept there before; it holds the start of " +
                    "that list, with bans the file may lack"),
       {"[{\"name\": \"an earlier", halfA}, std::nullopt},
      {"a save cut short, the same kept before",
       [&] {
         writeAll(cutShort, "[{\"name\": \"an earlier");
         writeAll(dir / "bans.json.cut-short-2", halfA);
         writeAll(temp, halfA);
       },
       cutShortLine("it is kept as " + cutShort.string() + "-2 (kept there before); it holds the start of that " +
                    "list, with bans the file may lack"),
       {"[{\"name\": \"an earlier", halfA}, std::nullopt},
      {"a save cut short in a long text", [&] { writeAll(temp, longCut); }, cutShortWarning, {longCut}, std::nullopt},
      {"a whole list: an owner's", [&] { writeAll(temp, whole); }, unmarkedWarning, {}, whole},
      {"a whole list of several pieces read: an owner's", [&] { writeAll(temp, severalPieces); }, unmarkedWarning,
       {}, severalPieces},
      {"a whole list with text after it", [&] { writeAll(temp, whole + "\n[{\"name\": \"half"); }, unmarkedWarning,
       {}, whole + "\n[{\"name\": \"half"},
      {"a save cut short, unread for want of memory", [&] { writeAll(temp, longCut); }, unreadWarning, {}, longCut,
       64 * 1024},
      {"a save cut short with a folder where it goes",
       [&] {
         fs::create_directories(cutShort / "inside");
         writeAll(temp, halfA);
       },
       cutShortLine("it is kept as " + cutShort.string() + "-2, beside one kept there before; it holds the start of " +
                    "that list, with bans the file may lack"),
       {halfA}, std::nullopt},
      {"a save cut short with every name it may take taken",
       [&] {
         for (int n = 1; n <= 1000; ++n)
           fs::create_directory(cutShort.string() + (n == 1 ? "" : "-" + std::to_string(n)));
         writeAll(temp, halfA);
       },
       "[error] Failed to save bans file: " + file.string() + " (a leftover " + temp.string() +
           " is in the way: every name for keeping it is taken (" + cutShort.string() +
           "...)); it will be tried again\n",
       {}, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(victim, "the victim's own text");
    c.leave();
    setBans(*list, {makeBan("new")});
    console.str("");
    if (c.memoryAbove) fa::failAbove(c.memoryAbove);
    EXPECT_EQ(saveNow(*list), c.saved);
    fa::disarm();
    EXPECT_EQ(readAll(victim), "the victim's own text");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readAll(file).find("\"new\"") != std::string::npos, c.saved);
    EXPECT_EQ(fs::exists(fs::symlink_status(temp)), !c.saved);
    EXPECT_EQ(console.str(), c.console);
    std::vector<std::string> cut;
    for (const fs::path& p : filesNamed(dir, "bans.json.cut-short"))
      if (fs::is_regular_file(p)) cut.push_back(readAll(p));
    EXPECT_EQ(cut, c.cut);
    EXPECT_TRUE(changedFiles(dir).empty()) << "none is named an owner's edit";
    const auto kept = filesNamed(dir, "bans.json.unmarked");
    ASSERT_EQ(kept.size(), c.unmarked ? 1u : 0u);
    if (c.unmarked) {
      EXPECT_EQ(readAll(kept[0]), *c.unmarked);
    }
  }
}

// Looking for the lists a stop could not save, as the start does, memory
// running out at any allocation fails that look (the start then fails with
// its line) and never ends the process.
TEST_F(BanListTest, LookingForUnsavedListsWhereverMemoryRunsOutFailsOrFindsThem) {
  namespace fa = failing_allocations;
  writeAll(dir / "bans.json.unsaved-20260101-000000", "[]");
  for (long n = 0; n < 200; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    std::vector<BanFile::KeptList> kept;
    fa::failAfterOnThisThread(n);
    try {
      kept = fileOf(*list).keptUnsaved();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = fa::failed();
    fa::disarm();
    if (failed) continue;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::path(kept[0].name).filename(), "bans.json.unsaved-20260101-000000");
    return;
  }
  ADD_FAILURE() << "every look failed";
}

// A save is on disk when it is done: the new file is flushed before it takes
// the name, and the folder after that, or a power loss could bring back the
// list before it. So is every copy kept beside the file, its folder flushed
// once it holds the copy under its name. A folder that cannot be flushed
// fails the save (tried again; the file is known as the server's own, never
// kept as an owner's edit) or the copy (not kept).
TEST_F(BanListTest, AFinishedSaveOrCopyIsFlushedWithItsFolder) {
  const std::string note = R"([{"name":"old","note":"an owner's note"}])";
  const fs::path backup = dir / "bans.json.bak";
  // A flush as the hook sees it: of the folder (with what bans.json and the
  // backup hold then) or of a file (its name).
  struct Flush {
    bool folder;
    std::string name, file, copy;
  };
  std::vector<Flush> flushes;
  int failFolder = 0;  // the error a folder's flush fails with
  struct stat folderStat {};
  // However the test ends, no hook outlives what it looks at.
  struct Unwatch {
    ~Unwatch() { watched_syncs::unwatch(); }
  } unwatch;
  auto watch = [&] {
    ASSERT_EQ(::stat(dir.c_str(), &folderStat), 0);  // the folder as made afresh
    watched_syncs::watch([&](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return 0;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev == folderStat.st_dev && st.st_ino == folderStat.st_ino)
          flushes.push_back({true, "", readAll(file), readAll(backup)});
        return failFolder;
      }
      char name[PATH_MAX] = "";
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
      flushes.push_back({false, fs::path(std::string(name, n > 0 ? static_cast<size_t>(n) : 0)).filename(), "", ""});
      return 0;
    });
  };
  for (const int error : {0, EIO}) {
    SCOPED_TRACE(error ? "the folder cannot be flushed" : "flushed");
    TearDown();
    SetUp();
    writeAll(file, note);
    flushes.clear();
    failFolder = error;
    watch();
    EXPECT_TRUE(list->load());
    const std::vector<Flush> atLoad = flushes;
    flushes.clear();
    // The copy of the file as read: flushed under a name of its own, then
    // its folder once it holds it.
    ASSERT_EQ(atLoad.size(), 2u);
    EXPECT_EQ(atLoad[0].name, "bans.json.copy.tmp");
    EXPECT_TRUE(atLoad[1].folder);
    EXPECT_EQ(atLoad[1].copy, note);
    if (error == 0) {
      // The save: its new file, then the folder once bans.json holds it.
      EXPECT_TRUE(list->add(makeBan("new")));
      EXPECT_TRUE(list->wait());
      watched_syncs::unwatch();
      ASSERT_EQ(flushes.size(), 2u);
      EXPECT_EQ(flushes[0].name, "bans.json.tmp");
      EXPECT_TRUE(flushes[1].folder);
      EXPECT_NE(flushes[1].file.find("\"new\""), std::string::npos) << flushes[1].file;
      EXPECT_EQ(console.str().find("[error]"), std::string::npos) << console.str();
      EXPECT_EQ(readAll(backup), note);
      continue;
    }
    watched_syncs::unwatch();
    EXPECT_NE(console.str().find("[error] Failed to back up bans file: " + file.string() +
                                 " (it could not be kept as " + backup.string() +
                                 ": flushing its folder: Input/output error); bans will not be saved\n"),
              std::string::npos)
        << console.str();
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(dir / "bans.json.copy.tmp"));
    EXPECT_TRUE(fileOf(*list).writesBlocked()) << "the file as read is never replaced uncopied";
    // Once a copy can be kept, a save that meets a folder it cannot flush.
    TearDown();
    SetUp();
    writeAll(file, "[]");
    ASSERT_TRUE(list->load());
    watch();
    EXPECT_TRUE(list->add(makeBan("new")));
    EXPECT_FALSE(list->wait());
    watched_syncs::unwatch();
    EXPECT_EQ(console.str(), "[error] Failed to save bans file: " + file.string() + " (flushing the folder of " +
                                 file.string() + ": Input/output error); it will be tried again\n");
    console.str("");
    list->update(0, 1'700'000'000);
    list->update(60000, 1'700'000'000);  // past the longest wait
    EXPECT_TRUE(list->wait());
    EXPECT_EQ(console.str(), "Saved bans file: " + file.string() + " (the failure reported before is over)\n");
    EXPECT_TRUE(changedFiles(dir).empty());
    EXPECT_EQ(fileBans(), list->bans());
  }
}

// A copy is written whole under bans.json.copy.tmp and only then given its
// name: one a crash cut short there is removed at the next start, never
// taken for the copy it was to be; a copy the disk refuses leaves neither
// name.
TEST_F(BanListTest, ACopyIsWholeUnderItsNameOrNowhere) {
  const std::string note = R"([{"name":"old","note":"an owner's note"}])";
  const fs::path copy = dir / "bans.json.copy.tmp";
  const fs::path backup = dir / "bans.json.bak";
  const std::string keptNow = "[warn] Bans file as read kept as: " + backup.string() + "\n";
  struct Case {
    const char* label;
    std::string leftover;  // in bans.json.copy.tmp at start
  } cases[] = {
      {"a copy cut short", note.substr(0, 10)},
      {"a copy killed while it was flushed", note},
      {"an empty copy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    writeAll(file, note);
    writeAll(copy, c.leftover);
    EXPECT_TRUE(list->load());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(readAll(backup), note);
    EXPECT_NE(console.str().find(keptNow), std::string::npos) << console.str();
  }
  // The disk refuses the copy: no name holds any of it.
  TearDown();
  SetUp();
  const std::string large = R"([{"name":"old","note":")" + std::string(64 * 1024, 'n') + "\"}]";
  writeAll(file, large);
  {
    FileSizeLimit fullDisk(16 * 1024);
    EXPECT_TRUE(list->load());
  }
  EXPECT_TRUE(fileOf(*list).writesBlocked());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(backup));
}

// A bans.json that is not a regular file, or too large to be a ban list,
// ends start-up at once with a line naming it: nothing waits for a writer
// or reads without end.
TEST_F(BanListTest, ABanFileThatIsNoRegularFileOrTooLargeEndsStartUpNamingIt) {
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string fault;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(file); }, "it is a folder"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "it is a named pipe"},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", file); }, "it is a character device"},
      {"larger than any ban list",
       [&] {
         writeAll(file, "[");
         fs::resize_file(file, kMaxBansFileBytes + 1);  // sparse: no disk space taken
       },
       "it is larger than 1 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    c.make();
    const std::string line = "Failed to load bans file: " + file.string() + " (" + c.fault + ")";
    try {
      list->load();
      ADD_FAILURE() << "loaded";
    } catch (const StartupFailure& failure) {
      EXPECT_EQ(failure.what(), line);
    }
    EXPECT_EQ(console.str(), "[error] " + line + "\n");
    EXPECT_TRUE(list->bans().empty());
  }
}

TEST_F(BanListTest, LoadReadsEveryShapeOfTheFile) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"array in order", R"([{"name":"b"},{"name":"a"}])", {"b", "a"}},
      {"object: member values in key order", R"({"z":{"name":"1"},"a":{"name":"2"}})", {"2", "1"}},
      {"null: nothing", "null", {}},
      {"single object element", R"({"name":{"name":"only"}})", {"only"}},
      {"no check for duplicates", R"([{"name":"d"},{"name":"d"}])", {"d", "d"}},
  };
  for (const auto& c : cases) {
    writeAll(file, c.text);
    setBans(*list, {});
    console.str("");
    EXPECT_TRUE(list->load()) << c.label;
    std::vector<std::string> names;
    for (const auto& b : list->bans()) names.push_back(b.name);
    EXPECT_EQ(names, c.names) << c.label;
    // An object's labels are named (WhatTheListCannotHoldIsNamedAndTheFileKept).
    if (c.text[0] != '{') {
      EXPECT_EQ(console.str(), "") << c.label;
    }
  }
}

TEST_F(BanListTest, LoadConvertsTimestampsAndMeta) {
  writeAll(file, R"([
    {"timestamp": 123},
    {"timestamp": 99.9},
    {"timestamp": true},
    {"timestamp": -5},
    {"timestamp": 1e20},
    {"timestamp": 99999999999},
    {"timestamp": -3.5},
    {"meta": {"s": "v", "b": false, "i": -2, "u": 4294967297, "f": 0.25, "n": null, "a": [1], "o": {}}},
    {"meta": {"big": 1e300, "small": -1e300}},
    {"meta": 5}
  ])");
  ASSERT_TRUE(list->load());
  ASSERT_EQ(list->bans().size(), 10u);
  const uint32_t expected[] = {123, 99, 1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(list->bans()[i].timestamp, expected[i]) << i;

  const auto all = list->bans();
  const auto& m = all[7].meta;
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(std::get<std::string>(m.at("s")), "v");
  EXPECT_EQ(std::get<bool>(m.at("b")), false);
  EXPECT_EQ(std::get<int32_t>(m.at("i")), -2);
  EXPECT_EQ(std::get<int32_t>(m.at("u")), 2147483647);  // the nearest it can hold
  EXPECT_EQ(std::get<float>(m.at("f")), 0.25f);
  EXPECT_EQ(std::get<float>(list->bans()[8].meta.at("big")), FLT_MAX);
  EXPECT_EQ(std::get<float>(list->bans()[8].meta.at("small")), -FLT_MAX);
  EXPECT_TRUE(list->bans()[9].meta.empty());
}

TEST_F(BanListTest, LoadOfAMissingFileWarns) {
  EXPECT_FALSE(list->load());
  EXPECT_TRUE(list->bans().empty());
  EXPECT_EQ(console.str(), "[warn] Failed to open bans file: " + file.string() + "\n");
}

TEST_F(BanListTest, UnparsableFileIsKeptAsBackupBeforeAnySave) {
  const std::string broken = "[{\"name\": \"lost?\"},";
  for (const std::string& text : {broken, std::string(""), std::string("[\"\xFF\"]")}) {
    console.str("");
    writeAll(file, text);
    fs::remove(dir / "bans.json.bak");
    EXPECT_FALSE(list->load());
    EXPECT_TRUE(list->bans().empty());
    EXPECT_EQ(readAll(dir / "bans.json.bak"), text);
    const std::string log = console.str();
    EXPECT_EQ(log.rfind("[error] Failed to parse bans file:[json.exception.parse_error.", 0), 0u) << log;
    EXPECT_NE(log.find("[warn] Unreadable bans file kept as: " + (dir / "bans.json.bak").string() + "\n"),
              std::string::npos)
        << log;
  }

  // The next save replaces bans.json; the backup keeps the old text.
  list->add(makeBan("new"));
  EXPECT_TRUE(list->wait());
  EXPECT_EQ(readAll(dir / "bans.json.bak"), "[\"\xFF\"]");
  EXPECT_NE(readAll(file).find("new"), std::string::npos);
}

TEST_F(BanListTest, UnparsableFileThatCannotBeBackedUpIsNeverOverwritten) {
  const std::string broken = "{broken" + std::string(64 * 1024, ' ');
  writeAll(file, broken);
  {
    FileSizeLimit fullDisk(16 * 1024);  // the copy cannot be made
    EXPECT_FALSE(list->load());
  }
  EXPECT_TRUE(fileOf(*list).writesBlocked());
  EXPECT_NE(console.str().find("[error] Failed to back up bans file: " + file.string() + " (it could not be kept as " +
                               file.string() + ".bak: File too large); bans will not be saved\n"),
            std::string::npos)
      << console.str();
  EXPECT_FALSE(fs::exists(dir / "bans.json.bak"));
  list->add(makeBan("new"));
  EXPECT_FALSE(list->wait());
  EXPECT_EQ(readAll(file), broken);
  EXPECT_EQ(list->bans().size(), 1u);
}

// Each unreadable file of a run of broken starts is kept under the first
// free name: the owner's list from before the first one is never destroyed.
TEST_F(BanListTest, EveryUnreadableFileIsKeptUnderAFreeName) {
  const std::string texts[] = {"[{\"name\": \"Griefer1\"},]", "[{\"name\": \"Griefer1\"}}", "[{\"name\": \"x\""};
  fs::create_directory(dir / "bans.json.bak-2");  // anything at a name is passed over
  const std::string names[] = {"bans.json.bak", "bans.json.bak-3", "bans.json.bak-4"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    writeAll(file, texts[i]);
    BanList start(file.string(), *logger);
    console.str("");
    EXPECT_FALSE(start.load());
    EXPECT_TRUE(start.bans().empty());
    EXPECT_FALSE(fileOf(start).writesBlocked());
    EXPECT_NE(console.str().find("[warn] Unreadable bans file kept as: " + (dir / names[i]).string() + "\n"),
              std::string::npos)
        << console.str();
    ASSERT_TRUE(start.add(makeBan("new" + std::to_string(i))));  // the broken file is replaced
    EXPECT_TRUE(start.wait());
  }
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(readAll(dir / names[i]), texts[i]);
  EXPECT_TRUE(fs::is_directory(dir / "bans.json.bak-2"));
}

// The file as read is kept once: restarts over the same hand-edited or
// broken file name the copy kept before rather than making another, wherever
// it is among the backup names. Only a regular file of exactly those bytes
// is that copy; whatever else holds a name is passed over, never waited on.
TEST_F(BanListTest, TheFileAsReadIsKeptOnceHoweverOftenTheServerStarts) {
  const std::string note = R"([{"name":"X","note":"banned by Ann, see thread 123"}])";
  const std::string broken = R"([{"name":"X"},])";
  // Differs from its copy in the last byte only, past the first 64 KiB.
  const std::string large = R"([{"name":"X","note":")" + std::string(200 * 1024, 'n') + "\"}]";
  std::string largeOther = large;
  largeOther[largeOther.size() - 3] = 'm';
  const std::string asRead = "[warn] Bans file as read kept as: ";
  const std::string unreadable = "[warn] Unreadable bans file kept as: ";
  struct Case {
    const char* label;
    std::string text;
    std::string warning;
    std::function<void()> before;  // what is beside the file before the first start
    std::string name;              // where the file as read is kept
    bool keptBefore = false;       // by the folder as it was before the first start
  };
  const Case cases[] = {
      {"a hand-edited file", note, asRead, [] {}, "bans.json.bak"},
      {"an unparsable file", broken, unreadable, [] {}, "bans.json.bak"},
      {"the first name holding another file", note, asRead, [&] { writeAll(dir / "bans.json.bak", broken); },
       "bans.json.bak-2"},
      {"a file one byte longer", note, asRead, [&] { writeAll(dir / "bans.json.bak", note + " "); },
       "bans.json.bak-2"},
      {"a file of the same size differing at its end", large, asRead,
       [&] { writeAll(dir / "bans.json.bak", largeOther); }, "bans.json.bak-2"},
      {"the same bytes at a later name, the first free", note, asRead,
       [&] { writeAll(dir / "bans.json.bak-3", note); }, "bans.json.bak-3", true},
      {"a link to the same bytes", broken, unreadable,
       [&] {
         writeAll(dir / "copy", broken);
         fs::create_symlink(dir / "copy", dir / "bans.json.bak");
       },
       "bans.json.bak-2"},
      {"a named pipe", note, asRead, [&] { ASSERT_EQ(::mkfifo((dir / "bans.json.bak").c_str(), 0644), 0); },
       "bans.json.bak-2"},
      {"a folder", note, asRead, [&] { fs::create_directory(dir / "bans.json.bak"); }, "bans.json.bak-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    c.before();
    const auto beside = filesNamed(dir, "bans.json.bak");
    writeAll(file, c.text);
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start + 1));
      BanList again(file.string(), *logger);
      console.str("");
      again.load();
      EXPECT_FALSE(fileOf(again).writesBlocked());
      const bool keptBefore = start > 0 || c.keptBefore;
      EXPECT_NE(console.str().find(c.warning + (dir / c.name).string() + (keptBefore ? " (kept there before)" : "") +
                                   "\n"),
                std::string::npos)
          << console.str();
    }
    auto expected = beside;
    if (std::find(expected.begin(), expected.end(), dir / c.name) == expected.end()) expected.push_back(dir / c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesNamed(dir, "bans.json.bak"), expected);
    EXPECT_TRUE(readAll(dir / c.name) == c.text);
  }
}

// A save is refused only when the file as read could not be kept, and its
// error says so: not when every backup name is taken but one holds the copy,
// nor when the disk is full but the copy is there.
TEST_F(BanListTest, ASaveIsRefusedOnlyWhenTheFileAsReadCouldNotBeKept) {
  const std::string note = R"([{"name":"X","note":")" + std::string(32 * 1024, 'n') + "\"}]";
  const std::string broken = "[" + std::string(32 * 1024, ' ') + R"({"name":"X"},])";
  const std::string keptAsRead = "the file as read could not be kept, so it is not replaced";
  const std::string keptUnreadable = "the unreadable file there could not be backed up, so it is not replaced";
  auto takeNames = [this](const std::string& sameAt, const std::string& same) {
    for (int n = 1; n <= 1000; ++n) {
      const std::string name = n == 1 ? "bans.json.bak" : "bans.json.bak-" + std::to_string(n);
      writeAll(dir / name, name == sameAt ? same : "another list " + std::to_string(n));
    }
  };
  struct Case {
    const char* label;
    std::string text;
    std::function<void()> before;
    bool fullDisk;
    std::string refused;  // the save's fault, or "" when it saves
  };
  const Case cases[] = {
      {"every name held by other files", note, [&] { takeNames("", ""); }, false, keptAsRead},
      {"every name held by other files, an unparsable file", broken, [&] { takeNames("", ""); }, false,
       keptUnreadable},
      {"every name taken, the last by the copy", note, [&] { takeNames("bans.json.bak-1000", note); }, false, ""},
      {"every name taken, the last by the copy of an unparsable file", broken,
       [&] { takeNames("bans.json.bak-1000", broken); }, false, ""},
      {"a full disk", note, [] {}, true, keptAsRead},
      {"a full disk, the copy there", note, [&] { writeAll(dir / "bans.json.bak-2", note); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    c.before();
    writeAll(file, c.text);
    {
      std::optional<FileSizeLimit> fullDisk;
      if (c.fullDisk) fullDisk.emplace(16 * 1024);
      list->load();
    }
    EXPECT_EQ(fileOf(*list).writesBlocked(), !c.refused.empty());
    console.str("");
    ASSERT_TRUE(list->add(makeBan("new")));
    EXPECT_EQ(list->wait(), c.refused.empty());
    if (c.refused.empty()) {
      EXPECT_NE(readAll(file).find("\"new\""), std::string::npos);
      EXPECT_EQ(console.str(), "");
    } else {
      EXPECT_TRUE(readAll(file) == c.text);
      EXPECT_EQ(console.str(), "[error] Failed to save bans file: " + file.string() + " (" + c.refused +
                                   "); it will be tried again\n");
    }
  }
}

TEST_F(BanListTest, WrongShapeLogsTheFileAndTheFaultAndEndsStartUp) {
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      {"5", "ban 1 is a number, not an object"},
      {R"("x")", "ban 1 is a string, not an object"},
      {R"([1])", "ban 1 is a number, not an object"},
      {R"([{"name": 5}])", "ban 1: 'name' is a number, not a string"},
      {R"({"a": {"uid": "u"}, "b": {"reason": [1]}})", "ban 2: 'reason' is an array, not a string"},
      {R"([{"name":"kept"}, {"timestamp":"x"}])", "ban 2: 'timestamp' is a string, not a number"},
      {R"([{"mac":null}])", "ban 1: 'mac' is null, not a string"},
  };
  for (const auto& c : cases) {
    writeAll(file, c.text);
    setBans(*list, {});
    console.str("");
    EXPECT_THROW(list->load(), StartupFailure) << c.text;
    EXPECT_EQ(console.str(), "[error] Failed to load bans file: " + file.string() + " (" + c.fault + ")\n") << c.text;
  }
  // Bans read before the faulty element stay; booleans are timestamps too.
  writeAll(file, R"([{"name":"kept","timestamp":true}, 7])");
  setBans(*list, {});
  EXPECT_THROW(list->load(), StartupFailure);
  ASSERT_EQ(list->bans().size(), 1u);
  EXPECT_EQ(list->bans()[0].name, "kept");
  EXPECT_EQ(list->bans()[0].timestamp, 1u);
}

// The file follows the list through every kind of change the list makes
// itself: load, expiry, additions and removals anywhere in it.
TEST_F(BanListTest, TheFileFollowsEveryKindOfChange) {
  const uint32_t now = 1'700'000'000;
  writeAll(file, R"([{"name":"a"},{"name":"ended","timestamp":5},{"name":"b"},{"name":"c"}])");
  ASSERT_TRUE(list->load());
  list->update(0, now);  // "ended" goes, without a save
  ASSERT_TRUE(list->add(makeBan("d")));
  ASSERT_EQ(list->remove(makeBan("b"), false), 1u);
  ASSERT_TRUE(list->add(makeBan("e")));
  ASSERT_EQ(list->remove(makeBan("a"), true), 1u);
  EXPECT_TRUE(list->wait());
  EXPECT_EQ(list->bans(), (std::vector<Ban>{makeBan("c"), makeBan("d"), makeBan("e")}));
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), list->bans());
}

// A console whose writes wait while it is shut (at most 20 s), and that
// tells how many writers wait.
class GatedConsole : public std::streambuf {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void openUp() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Whether a write was held so long that the console opened for good:
  // something waited for it while it was shut.
  bool timedOut() {
    std::lock_guard lock(mutex_);
    return timedOut_;
  }
  // Waits (at most 20 s) until a write is held.
  void awaitHeld() {
    for (int i = 0; i < 2000 && waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 protected:
  int overflow(int c) override {
    pass();
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    pass();
    return n;
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Held too long: open for good, so that a list that waits for its
    // console fails the test once rather than at every write.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; })) open_ = timedOut_ = true;
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool timedOut_ = false;
  int waiting_ = 0;
};

// A list logging to a gated console, shut, loaded from an empty list over
// which the owner's list `owners` was then put: its next write warns about
// that file and is held there until the console opens.
struct HeldList {
  HeldList(const fs::path& dir, const fs::path& file, const std::string& owners)
      : out(&gate), logPath(dir / "gated.log"), log(logPath.string(), out, false), list(file.string(), log) {
    writeAll(file, "[]");
    EXPECT_TRUE(list.load());
    writeAll(file, owners);
    gate.shut();
  }
  GatedConsole gate;
  std::ostream out;
  fs::path logPath;
  Logger log;
  BanList list;
};

// A change returns while the file is being written: the write is held in
// its middle (by the warning about an owner's file, on a console that does
// not take it) while more changes are made, and then all of them reach the
// file.
TEST_F(BanListTest, ChangesReturnWhileTheFileIsWritten) {
  const std::string owners = "[{\"name\": \"owner's\"}]";
  HeldList held(dir, file, owners);
  GatedConsole& gate = held.gate;
  BanList& bansList = held.list;
  std::vector<Ban> added = {makeBan("first")};
  ASSERT_TRUE(bansList.add(added.back()));
  gate.awaitHeld();
  EXPECT_EQ(gate.waiting(), 1) << "the change returned while its save is held";
  for (int i = 0; i < 20; ++i) {
    added.push_back(makeBan("more" + std::to_string(i)));
    ASSERT_TRUE(bansList.add(added.back()));
  }
  EXPECT_EQ(gate.waiting(), 1) << "more changes returned while the save is held";
  gate.openUp();
  EXPECT_TRUE(bansList.wait());
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), added);
  const auto kept = changedFiles(dir);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readAll(kept[0]), owners);
}

// The state of a thread of this process ('R' running, 'S' sleeping, ...).
char threadState(pid_t tid) {
  const std::string stat = readAll("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A stop that must wait for a write says so while it waits: a line naming
// the file and how many bans are being written.
TEST_F(BanListTest, AStopThatWaitsForAWriteSaysSo) {
  HeldList held(dir, file, "[{\"name\": \"owner's\"}]");
  GatedConsole& gate = held.gate;
  BanList& bansList = held.list;
  ASSERT_TRUE(bansList.add(makeBan("first")));
  ASSERT_TRUE(bansList.add(makeBan("second")));
  gate.awaitHeld();
  ASSERT_EQ(gate.waiting(), 1) << "the write is held";
  std::atomic<pid_t> closer{0};
  bool closed = false;
  std::thread stop([&] {
    closer = static_cast<pid_t>(::syscall(SYS_gettid));
    closed = bansList.close();
  });
  // The stop has seen the write going on once it sleeps (waiting for the
  // console the held write holds).
  for (int i = 0; i < 2000 && (closer == 0 || threadState(closer) != 'S'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate.openUp();
  stop.join();
  EXPECT_TRUE(closed);
  const std::string said = readAll(held.logPath);
  const std::string line = "Waiting for the bans file " + file.string() + " to be written (2 bans)...";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find("Waiting", said.find(line) + 1), std::string::npos) << "said once";
}

// A hand-over that fails leaves the writer's copy without the changes the
// list kept: the next hand-over is the whole list, so the file ends equal
// to the list (and a later removal takes the right ban from it).
TEST_F(BanListTest, AfterAFailedHandOverTheWholeListIsHandedOver) {
  writeAll(file, R"([{"name":"a"},{"name":"b"}])");
  ASSERT_TRUE(list->load());
  const auto realSave = saveOf(*list);
  saveOf(*list) = [] { return false; };  // no memory for the hand-over, say
  ASSERT_TRUE(list->add(makeBan("c")));
  EXPECT_TRUE(list->unsaved());
  saveOf(*list) = realSave;
  ASSERT_EQ(list->remove(makeBan("a"), false), 1u);
  ASSERT_TRUE(list->add(makeBan("d")));
  EXPECT_TRUE(list->wait());
  EXPECT_FALSE(list->unsaved());
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), (std::vector<Ban>{makeBan("b"), makeBan("c"), makeBan("d")}));
  EXPECT_EQ(again.bans(), list->bans());
}

// A hand-over that fails (no memory for the copy of the change) while an
// earlier one is being written: that write's success covers only what it
// wrote, so the list stays unsaved, the next save brings the rest, and a
// stop that cannot save counts the change the file lacks.
TEST_F(BanListTest, AFailedHandOverOutlastsTheSuccessOfAnEarlierWrite) {
  for (const bool stopSaves : {true, false}) {
    SCOPED_TRACE(stopSaves ? "the stop saves" : "the stop cannot save");
    TearDown();
    SetUp();
    HeldList held(dir, file, "[{\"name\": \"owner's\"}]");
    GatedConsole& gate = held.gate;
    BanList& bansList = held.list;
    ASSERT_TRUE(bansList.add(makeBan("A")));
    gate.awaitHeld();
    ASSERT_EQ(gate.waiting(), 1) << "the first write is held";
    const auto realSave = saveOf(bansList);
    saveOf(bansList) = []() -> bool { throw std::bad_alloc(); };
    ASSERT_TRUE(bansList.add(makeBan("B")));
    saveOf(bansList) = realSave;
    gate.openUp();
    EXPECT_FALSE(bansList.wait());
    EXPECT_TRUE(bansList.unsaved());
    if (!stopSaves) fs::create_directory(dir / "bans.json.tmp");
    EXPECT_EQ(bansList.close(), stopSaves);
    const auto kept = unsavedFiles(dir);
    if (!stopSaves) {
      ASSERT_EQ(kept.size(), 1u);
      const std::string said = readAll(held.logPath);
      EXPECT_NE(said.find("the list (1 change newer than the file) is kept as " + kept[0].string()), std::string::npos)
          << said;
      fs::remove(dir / "bans.json.tmp");
      fs::rename(kept[0], file);  // as the owner is told
    }
    BanList again(file.string(), *logger);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.bans(), (std::vector<Ban>{makeBan("A"), makeBan("B")}));
  }
}

// The writer runs out of memory midway through the changes handed to it:
// its copy lacks some of them, so nothing is reported saved until the whole
// list is handed over again, and the stop saves it.
TEST_F(BanListTest, AWriterThatFailsMidwayThroughItsChangesSavesNothingPartial) {
  ASSERT_TRUE(loadAfresh(R"([{"name":"a"}])"));
  bool thrown = false;  // on the writer's thread only
  BanListAccess::beforeApplying(*list, [&thrown](const BanChange& c) {
    if (c.kind == BanChange::kAppend && c.ban.name == "c" && !std::exchange(thrown, true)) throw std::bad_alloc();
  });
  console.str("");
  for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(list->add(makeBan(name)));
  EXPECT_FALSE(list->wait());
  EXPECT_TRUE(list->unsaved());
  EXPECT_EQ(console.str(), "[error] Failed to save bans file: " + file.string() +
                               " (a change could not be applied to the list being written; the whole list is "
                               "written next); it will be tried again\n");
  EXPECT_TRUE(list->close());
  BanList again(file.string(), *logger);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.bans(), (std::vector<Ban>{makeBan("a"), makeBan("b"), makeBan("c"), makeBan("d")}));
}

// Memory runs out at each allocation in turn of one change on the main
// thread (an add, a removal walking three matches), with handlers that keep
// copies of what they see, as a script's do. Whatever the change did before
// it failed reaches the file, or the list says the file lags and the stop
// saves it: never "saved" while the file lacks a change.
TEST_F(BanListTest, MemoryRunningOutMidwayThroughAChangeNeverLeavesTheFileBehind) {
  namespace fa = failing_allocations;
  struct Keeping : ServerEvents {
    std::vector<Ban> seen;
    bool onBan(const Ban& ban) override {
      seen.push_back(ban);
      return false;
    }
    bool onUnban(const Ban& ban) override {
      seen.push_back(ban);
      return false;
    }
  };
  // Texts too long to be kept inside a string: every copy allocates.
  const std::string player = "a player banned three times";
  auto ban = [&player](const std::string& reason) { return makeBan(player, "", "", "", "", reason + " of the reasons"); };
  const std::vector<Ban> before = {ban("first"), makeBan("another player, kept"), ban("second"), ban("third")};
  const Ban added = makeBan("a player banned once, now");
  const std::string start = banFileText(before);
  struct Case {
    const char* label;
    std::function<void(BanList&)> change;
    std::vector<Ban> after;  // when nothing failed
  };
  std::vector<Ban> withAdded = before;
  withAdded.push_back(added);
  const Case cases[] = {
      {"an add", [&added](BanList& l) { l.add(added); }, withAdded},
      {"a removal of three", [&player](BanList& l) { l.remove(makeBan(player), false); }, {before[1]}},
  };
  for (const Case& c : cases) {
    bool completed = false;
    int thrown = 0;
    for (long n = 0; n < 5000 && !completed; ++n) {
      SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(n) + " failing");
      ASSERT_TRUE(loadAfresh(start));
      ASSERT_TRUE(list->wait());
      Keeping handlers;
      setServerEvents(&handlers);
      // The writer's thread allocates at its own pace: only this thread's
      // allocations are counted.
      fa::failAfterOnThisThread(n);
      try {
        c.change(*list);
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
      fa::disarm();
      completed = !fa::failed();
      setServerEvents(&events);
      const std::vector<Ban> held = list->bans();
      if (completed) {
        EXPECT_EQ(held, c.after);
      }
      if (list->wait()) {
        EXPECT_EQ(fileBans(), held) << "saved while the file lacks a change";
      } else {
        EXPECT_TRUE(list->unsaved());
      }
      EXPECT_TRUE(list->close());
      EXPECT_EQ(fileBans(), held);
    }
    EXPECT_TRUE(completed) << c.label;
    EXPECT_GT(thrown, 0) << c.label;
  }
}

// A save that fails for want of memory names it as the scripts' errors do:
// on the writer's thread, and at the stop, when not even the list can be
// kept beside the file.
TEST_F(BanListTest, ASaveThatRunsOutOfMemorySaysSo) {
  namespace fa = failing_allocations;
  // A ban whose text no save can copy while memory is short.
  setBans(*list, {makeBan("large", "", "", "", "", std::string(size_t{2} << 20, 'r'))});
  ASSERT_TRUE(saveNow(*list));
  console.str("");
  fa::failAbove(size_t{1} << 20);
  EXPECT_TRUE(list->add(makeBan("new")));
  EXPECT_FALSE(list->wait());
  EXPECT_FALSE(list->close());
  fa::disarm();
  const std::string said = console.str();
  EXPECT_NE(said.find("[error] Failed to save bans file: " + file.string() +
                      " (not enough memory); it will be tried again\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[error] Bans file " + file.string() +
                      " could not be saved, nor the list kept beside it (not enough memory): 1 change is lost\n"),
            std::string::npos)
      << said;
}

// Every allocation of the writer's thread fails until the test gives the
// memory back: the save is given up with a line that needs none (not even the
// failure's report could be made), and the writer goes on: with memory back
// the next change saves the whole list.
TEST_F(BanListTest, WithNoMemoryAtAllTheWriterGivesUpASaveAndGoesOn) {
  namespace fa = failing_allocations;
  SharedConsole shared;
  std::ostream stream(&shared);
  Logger log((dir / "shared.log").string(), stream, false);
  log.logToFile("opened");  // as the server's is by then
  BanList bans(file.string(), log);
  fa::failOnOtherThreads();
  EXPECT_TRUE(bans.add(makeBan("first")));
  const bool saved = bans.wait();
  fa::disarm();
  EXPECT_FALSE(saved);
  EXPECT_EQ(shared.text(),
            "[error] Failed to save bans file: " + file.string() + " (not enough memory); it will be tried again\n");
  EXPECT_TRUE(bans.add(makeBan("second")));
  EXPECT_TRUE(bans.wait()) << shared.text();
  EXPECT_EQ(fileBans(), bans.bans());
  EXPECT_EQ(bans.bans().size(), 2u);
}

// Memory running out while the writer's thread writes an add (its change
// applied, the file's text made and freed, the file written) is a failed save
// like any other, whichever allocation fails: nothing ends the process, the
// failure is reported, and the retry, with memory back, saves the list.
TEST_F(BanListTest, MemoryRunningOutInAWriteIsAFailedSave) {
  namespace fa = failing_allocations;
  const std::string old = R"([{"name":"old","meta":{"rank":0.1,"since":2024}},{"ip":"10.0.0.1"}])";
  const Ban added = makeBan("a player added now", "", "", "", "", "a reason too long to be kept inside a string");
  ServerEvents none;
  setServerEvents(&none);
  bool completed = false;
  int failures = 0;
  for (long n = 0; n < 5000 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of the writer's thread failing");
    ASSERT_TRUE(loadAfresh(old));
    ASSERT_TRUE(list->wait());
    // Armed on the writer's thread as it takes the add: only its own
    // allocations count.
    auto armed = std::make_shared<bool>(false);
    BanListAccess::beforeApplying(*list, [n, armed](const BanChange&) {
      if (!*armed) fa::failAfterOnThisThread(n);
      *armed = true;
    });
    console.str("");
    ASSERT_TRUE(list->add(added));
    const bool saved = list->wait();
    completed = !fa::failed();
    BanListAccess::beforeApplying(*list, [](const BanChange&) { fa::disarm(); });
    if (!saved) {
      ++failures;
      EXPECT_NE(console.str().find("[error] Failed to save bans file: " + file.string() + " ("), std::string::npos)
          << console.str();
      EXPECT_NE(console.str().find("; it will be tried again\n"), std::string::npos) << console.str();
      const uint32_t now = 1'700'000'000;
      list->update(0, now);
      list->update(60000, now);  // past the longest wait
      EXPECT_TRUE(list->wait());
    }
    EXPECT_EQ(fileBans(), list->bans());
    EXPECT_EQ(list->bans().size(), 3u);
    // The server's own file is never taken for an owner's edit, nor is a
    // file a shortage left behind.
    EXPECT_TRUE(changedFiles(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "bans.json.tmp"));
  }
  setServerEvents(&events);
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 0);
}

// A stop with one ban the file lacks, each allocation (of either thread)
// failing in turn: nothing ends the process. The stop saves the list, keeps
// it beside the file, or, when memory fails it there too, says the change is
// lost; it never claims a save it did not make.
TEST_F(BanListTest, MemoryRunningOutInAStopIsAFailedSave) {
  namespace fa = failing_allocations;
  const std::string old = R"([{"name":"old","meta":{"rank":0.1,"since":2024}},{"ip":"10.0.0.1"}])";
  const fs::path temp = dir / "bans.json.tmp";
  const Ban added = makeBan("a player added now", "", "", "", "", "a reason too long to be kept inside a string");
  ServerEvents none;
  setServerEvents(&none);
  struct Case {
    const char* label;
    bool folderStays;  // a folder where the temporary file goes, to the end
  } cases[] = {{"the obstacle gone at the stop", false}, {"a folder in the way to the end", true}};
  for (const Case& c : cases) {
    bool completed = false;
    int keptBeside = 0, lost = 0;
    for (long n = 0; n < 5000 && !completed; ++n) {
      SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(n) + " failing");
      ASSERT_TRUE(loadAfresh(old));
      fs::create_directory(temp);
      ASSERT_TRUE(list->add(added));
      ASSERT_FALSE(list->wait());
      if (!c.folderStays) fs::remove(temp);
      const std::vector<Ban> held = list->bans();
      console.str("");
      fa::failAfter(n);
      const bool closed = list->close();
      fa::disarm();
      completed = !fa::failed();
      fs::remove(temp);
      const std::string said = console.str();
      const auto kept = unsavedFiles(dir);
      if (closed) {
        EXPECT_TRUE(kept.empty());
        EXPECT_EQ(fileBans(), held);
      } else if (!kept.empty()) {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(said.find("(1 change newer than the file) is kept as " + kept[0].string()), std::string::npos)
            << said;
        ++keptBeside;
        fs::rename(kept[0], file);
        EXPECT_EQ(fileBans(), held);
      } else {
        ++lost;
        EXPECT_NE(said.find("could not be saved, nor the list kept beside it ("), std::string::npos) << said;
        EXPECT_NE(said.find("): 1 change is lost\n"), std::string::npos) << said;
      }
      if (completed) {
        EXPECT_EQ(closed, !c.folderStays);
      }
    }
    EXPECT_TRUE(completed) << c.label;
    // A shortage in the last write keeps the list beside the file; one in
    // keeping it too loses the change.
    EXPECT_GT(keptBeside, 0) << c.label;
    if (c.folderStays) {
      EXPECT_GT(lost, 0) << c.label;
    }
  }
  setServerEvents(&events);
}

// A change that cannot be noted for want of memory hands the writer the
// whole list, and the main thread never waits for that write: the first
// change of a list begun without a file (whose note needs room) returns
// while its write is held (by the report of a failed save, on a console that
// does not take it), whichever allocation fails; once the disk takes it the
// file holds the list.
TEST_F(BanListTest, AChangeThatCouldNotBeNotedNeverWaitsForItsWrite) {
  namespace fa = failing_allocations;
  const fs::path temp = dir / "bans.json.tmp";
  ServerEvents none;  // handlers that allocate nothing: each round counts alike
  setServerEvents(&none);
  bool completed = false;
  for (long n = 0; n < 5000 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    fs::remove(file);
    fs::create_directory(temp);  // every save fails
    GatedConsole gate;
    std::ostream out(&gate);
    Logger log((dir / "gated.log").string(), out, false);
    BanList bansList(file.string(), log);
    gate.shut();
    bool added = false;
    fa::failAfterOnThisThread(n);
    try {
      added = bansList.add(makeBan("first"));
    } catch (const std::bad_alloc&) {
    }
    fa::disarm();
    completed = !fa::failed();
    EXPECT_FALSE(gate.timedOut()) << "the change waited for its write";
    gate.openUp();
    fs::remove(temp);
    EXPECT_TRUE(bansList.close());
    if (added) {
      EXPECT_EQ(fileBans(), bansList.bans());
    }
  }
  setServerEvents(&events);
  EXPECT_TRUE(completed);
}

// A change that does not fit the writer's copy (its copy has drifted: an
// append under an id it holds, an erase of an id it lacks) fails the write
// rather than saving a stale list; the retry hands the whole list over and
// the file ends equal to the list.
TEST_F(BanListTest, AChangeThatDoesNotFitTheWritersCopyIsAFailure) {
  const std::string old = R"([{"name":"a"},{"name":"b"}])";
  struct Case {
    const char* label;
    std::function<BanChange(IndexedBans&)> drift;  // changes the list, returns the wrong record of it
    std::vector<Ban> after;
  };
  const Case cases[] = {
      {"an append under a taken id",
       [](IndexedBans& bans) {
         BanChange change{BanChange::kAppend};
         change.id = bans.withIds().front().first;
         change.ban = makeBan("x");
         bans.append(change.ban);
         return change;
       },
       {makeBan("a"), makeBan("b"), makeBan("x")}},
      {"an erase of an id it lacks",
       [](IndexedBans& bans) {
         BanChange change{BanChange::kErase};
         bans.erase(0);
         change.ids = {bans.withIds().back().first + 1000};
         return change;
       },
       {makeBan("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(loadAfresh(old));
    console.str("");
    BanListAccess::handOver(*list, c.drift(BanListAccess::bans(*list)));
    EXPECT_FALSE(list->wait());
    EXPECT_EQ(readAll(file), old);
    EXPECT_EQ(console.str(), "[error] Failed to save bans file: " + file.string() +
                                 " (a change could not be applied to the list being written; the whole list is "
                                 "written next); it will be tried again\n");
    const uint32_t now = 1'700'000'000;
    list->update(0, now);
    list->update(1000, now);  // the retry
    EXPECT_TRUE(list->wait());
    BanList again(file.string(), *logger);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.bans(), c.after);
  }
}

// The bans "ban0", "ban1", ...: most of them a name alone, so that the
// file's text is small beside a copy of the list; every tenth of the first
// hundred shares an address with the others.
std::vector<Ban> namedBans(int n) {
  std::vector<Ban> bans;
  for (int i = 0; i < n; ++i) bans.push_back(makeBan("ban" + std::to_string(i), i < 100 && i % 10 == 0 ? "10.0.0.9" : ""));
  return bans;
}

// onUnban handlers as a script's end a removal: the `throwAt`th call
// throws, the `stopAt`th asks the server to stop (from 1; 0 never).
struct EndingHandlers : ServerEvents {
  int calls = 0, throwAt = 0, stopAt = 0;
  bool stop = false;
  bool onUnban(const Ban&) override {
    ++calls;
    stop = stop || calls == stopAt;
    if (calls == throwAt) throw std::runtime_error("a script error");
    return false;
  }
};

// While the writer's copy holds every change, no change and no save made
// again copies the whole list: after a write the disk refused (the file
// lags: changes and saves made again hand over themselves alone), and once
// the whole list has been handed over (after a list replaced whole, or a
// hand-over that failed). Memory is refused to any block the size of the
// list's copy (the file's text the writer makes is far smaller). Every
// change is followed by ticks past the longest wait; with the disk mended
// the file holds the list.
TEST_F(BanListTest, NoChangeNorSaveAgainCopiesTheListTheWriterHolds) {
  namespace fa = failing_allocations;
  constexpr int kBans = 8000;
  const size_t copy = kBans * sizeof(std::pair<uint64_t, Ban>);
  const std::vector<Ban> start = namedBans(kBans);
  const fs::path temp = dir / "bans.json.tmp";
  enum Start { kDiskRefused, kReplacedWhole, kHandOverFailed };
  const struct {
    const char* label;
    Start start;
  } starts[] = {
      {"after a write the disk refused", kDiskRefused},
      {"after a list replaced whole", kReplacedWhole},
      {"after a hand-over that failed", kHandOverFailed},
  };
  EndingHandlers handlers;
  const struct {
    const char* label;
    int throwAt, stopAt;
    std::function<void(BanList&)> change;
  } changes[] = {
      {"an add", 0, 0, [](BanList& l) { EXPECT_TRUE(l.add(makeBan("added"))); }},
      {"a removal", 0, 0, [](BanList& l) { EXPECT_EQ(l.remove(makeBan("ban1"), false), 1u); }},
      {"a removal of the first of many", 0, 0,
       [](BanList& l) { EXPECT_EQ(l.remove(makeBan("", "10.0.0.9"), true), 1u); }},
      {"a removal a handler's error ends", 2, 0,
       [](BanList& l) { EXPECT_THROW(l.remove(makeBan("", "10.0.0.9"), false), std::runtime_error); }},
      {"a removal a stop ends", 0, 2, [](BanList& l) { EXPECT_EQ(l.remove(makeBan("", "10.0.0.9"), false), 1u); }},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.label);
    ASSERT_TRUE(loadAfresh(banFileText(start)));
    ASSERT_TRUE(list->add(makeBan("first")));  // the list as loaded goes over whole
    ASSERT_TRUE(list->wait());
    switch (s.start) {
      case kDiskRefused:
        fs::create_directory(temp);
        ASSERT_TRUE(list->add(makeBan("refused")));
        ASSERT_FALSE(list->wait());
        break;
      case kReplacedWhole:
        setBans(*list, start);
        ASSERT_TRUE(list->add(makeBan("refused")));
        ASSERT_TRUE(list->wait());
        break;
      case kHandOverFailed: {
        const auto realSave = saveOf(*list);
        saveOf(*list) = []() -> bool { throw std::bad_alloc(); };
        ASSERT_TRUE(list->add(makeBan("refused")));
        saveOf(*list) = realSave;
        ASSERT_TRUE(list->add(makeBan("handed over whole")));
        ASSERT_TRUE(list->wait());
        break;
      }
    }
    saveOf(*list) = [this, save = saveOf(*list)] {
      ++saves;
      return save();
    };
    setServerEvents(&handlers);
    list->setStopCheck([&handlers] { return handlers.stop; });
    const uint32_t now = 1'700'000'000;
    uint64_t t = 5000;
    for (const auto& c : changes) {
      SCOPED_TRACE(c.label);
      handlers.calls = 0;
      handlers.stop = false;
      handlers.throwAt = c.throwAt;
      handlers.stopAt = c.stopAt;
      saves = 0;
      fa::failAbove(copy / 2);
      c.change(*list);
      list->wait();
      list->update(t, now);  // learns the outcome
      t += 60001;
      list->update(t, now);  // past the longest wait
      list->wait();
      list->update(t, now);
      fa::disarm();
      EXPECT_FALSE(fa::failed()) << "the list was copied";
      EXPECT_EQ(saves, s.start == kDiskRefused ? 2 : 1) << "saved once, and again while the file lags";
      EXPECT_EQ(list->unsaved(), s.start == kDiskRefused);
    }
    setServerEvents(&events);
    list->setStopCheck({});
    fs::remove(temp);
    list->update(t + 60001, now);
    EXPECT_TRUE(list->wait());
    EXPECT_EQ(fileBans(), list->bans());
  }
}

// A change the writer could not apply (no memory for it) leaves its copy
// unfit: the next save hands it the whole list, once, also while the disk
// refuses the writes: the copy is whole again, so saving again hands over
// no more; the file ends equal to the list.
TEST_F(BanListTest, AWriterWhoseCopyLacksAChangeGetsTheWholeListOnce) {
  const fs::path temp = dir / "bans.json.tmp";
  for (const bool diskRefuses : {false, true}) {
    SCOPED_TRACE(diskRefuses ? "the disk refuses the writes meanwhile" : "the disk takes the writes");
    ASSERT_TRUE(loadAfresh(R"([{"name":"a"},{"name":"b"}])"));
    ASSERT_TRUE(list->add(makeBan("first")));
    ASSERT_TRUE(list->wait());
    int wholes = 0;       // on the writer's thread; read once it is idle
    bool thrown = false;  // on the writer's thread only
    BanListAccess::beforeApplying(*list, [&wholes, &thrown](const BanChange& c) {
      wholes += c.kind == BanChange::kReset;
      if (c.kind == BanChange::kAppend && c.ban.name == "c" && !std::exchange(thrown, true)) throw std::bad_alloc();
    });
    if (diskRefuses) fs::create_directory(temp);
    ASSERT_TRUE(list->add(makeBan("c")));
    EXPECT_FALSE(list->wait());
    const uint32_t now = 1'700'000'000;
    uint64_t t = 5000;
    // Saved again after each wait (a second, then two, then four).
    for (const uint64_t wait : {1000, 2000, 4000}) {
      list->update(t, now);
      t += wait;
      list->update(t, now);
      const bool saved = list->wait();
      EXPECT_EQ(wholes, 1) << "after a wait of " << wait << " ms";
      if (!diskRefuses) {
        EXPECT_TRUE(saved);
        break;
      }
      EXPECT_EQ(saved, wait == 4000);
      if (wait == 2000) fs::remove(temp);
    }
    ASSERT_EQ(list->remove(makeBan("a"), false), 1u);
    EXPECT_TRUE(list->wait());
    EXPECT_EQ(wholes, 1);
    EXPECT_EQ(fileBans(), (std::vector<Ban>{makeBan("b"), makeBan("first"), makeBan("c")}));
  }
}

// A copy that lacks a change stays unfit through the batches that follow
// until the whole list comes: a change handed over while the writer is
// still on the one it could not apply is applied, yet no write of a copy
// that lacks a ban is taken for a save; the retry hands the whole list over
// and the file ends equal to the list.
TEST_F(BanListTest, AWriterCopyLackingAChangeStaysUnfitThroughTheNextBatch) {
  ASSERT_TRUE(loadAfresh(R"([{"name":"a"}])"));
  ASSERT_TRUE(list->add(makeBan("first")));
  ASSERT_TRUE(list->wait());
  // The writer fails on "lost" only once the next change is handed over, so
  // that change comes as a batch of its own.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  bool thrown = false;  // on the writer's thread only
  BanListAccess::beforeApplying(*list, [gate, &thrown](const BanChange& c) {
    if (c.kind != BanChange::kAppend || c.ban.name != "lost" || std::exchange(thrown, true)) return;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&gate] { return gate->open; });
    throw std::bad_alloc();
  });
  ASSERT_TRUE(list->add(makeBan("lost")));
  ASSERT_TRUE(list->add(makeBan("next")));
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  EXPECT_FALSE(list->wait()) << "a write of a copy lacking a ban is no save";
  const uint32_t now = 1'700'000'000;
  list->update(0, now);
  list->update(1000, now);  // the retry
  EXPECT_TRUE(list->wait());
  EXPECT_EQ(fileBans(), (std::vector<Ban>{makeBan("a"), makeBan("first"), makeBan("lost"), makeBan("next")}));
}

// Nothing is saved again while a write goes on: ticks past every wait
// during a long write hand nothing over, whether the write is a change's
// or itself a save made again after a failure; once it ends, the file
// holds the list and nothing more is saved.
TEST_F(BanListTest, NothingIsSavedAgainWhileAWriteIsUnderWay) {
  const fs::path temp = dir / "bans.json.tmp";
  for (const bool afterFailure : {false, true}) {
    SCOPED_TRACE(afterFailure ? "a save made again" : "a change's save");
    ASSERT_TRUE(loadAfresh(R"([{"name":"a"}])"));
    saveOf(*list) = [this, save = saveOf(*list)] {
      ++saves;
      return save();
    };
    // The writer stops before each change it applies while the gate is
    // shut (shared: the writer may outlive the test's hold on it).
    const auto gate = std::make_shared<GatedConsole>();
    BanListAccess::beforeApplying(*list, [gate](const BanChange&) { gate->sputc('.'); });
    const uint32_t now = 1'700'000'000;
    uint64_t t = 5000;
    if (afterFailure) {
      fs::create_directory(temp);
      ASSERT_TRUE(list->add(makeBan("b")));
      ASSERT_FALSE(list->wait());
      fs::remove(temp);
      list->update(t, now);
      gate->shut();
      t += 1000;
      list->update(t, now);
    } else {
      gate->shut();
      ASSERT_TRUE(list->add(makeBan("b")));
    }
    gate->awaitHeld();
    ASSERT_EQ(gate->waiting(), 1) << "the write is held";
    const int handed = saves;
    for (int tick = 0; tick < 4; ++tick) {
      t += 60001;
      list->update(t, now);
    }
    EXPECT_EQ(saves, handed) << "saved again during the write";
    gate->openUp();
    EXPECT_TRUE(list->wait());
    list->update(t + 60001, now);
    EXPECT_EQ(saves, handed);
    EXPECT_FALSE(list->unsaved());
    EXPECT_EQ(fileBans(), (std::vector<Ban>{makeBan("a"), makeBan("b")}));
  }
}

// What the list cannot hold as the file has it is named in a warning, and
// the file as read is kept under the first free backup name before a save
// replaces it: text after the list (a ban appended after the closing
// bracket, a second list), which is not read; a hand-edited number a ban
// cannot hold, read as the nearest one it can; a key, a meta value or a
// "meta" a ban cannot keep, a key written twice, meta keys that are one key
// once decoded, all left out. At most ten are named, then a count. Numbers
// at the bounds pass silently. The next save writes the bans as read.
TEST_F(BanListTest, WhatTheListCannotHoldIsNamedAndTheFileKept) {
  const std::string ints = " which a ban cannot keep (integers from -2147483648 to 2147483647); it is read as ";
  const std::string times = " is not a time a ban can keep (seconds since 1970 from 0 to 4294967295); it is read as ";
  const std::string notAKey =
      " is not among a ban's keys (name, ip, mac, serial, uid, reason, timestamp, meta); it is not read";
  const std::string notAKind = ", which a ban cannot keep (texts, numbers and booleans); it is not read";
  const std::string onlyTheLast = " times, and a ban keeps one: only the last is read";
  auto second = [](const std::string& ban) { return "[{\"name\":\"A\"}, " + ban + "]"; };
  // A ban holding `n` values it cannot keep: keys "k0"... (named first, in
  // the order of keys) and then meta values "m0"... that are null.
  auto unkeptValues = [&](size_t n) {
    nlohmann::json ban = {{"name", "X"}, {"meta", {{"kept", 1}}}};
    std::vector<std::string> warnings;
    const size_t keys = n / 2 + n % 2;
    for (size_t i = 0; i < keys; ++i) {
      ban["k" + std::to_string(i)] = i;
      warnings.push_back(": ban 1: the key \"k" + std::to_string(i) + "\"" + notAKey);
    }
    for (size_t i = 0; i < n - keys; ++i) {
      ban["meta"]["m" + std::to_string(i)] = nullptr;
      warnings.push_back(": ban 1: the meta value \"m" + std::to_string(i) + "\" is null" + notAKind);
    }
    return std::pair{nlohmann::json::array({ban}).dump(), warnings};
  };
  auto [ten, tenNamed] = unkeptValues(10);
  auto [eleven, elevenNamed] = unkeptValues(11);
  const std::string oneMore = ": 1 more value a ban cannot keep as written, left out or read as the nearest it can";
  elevenNamed.resize(10);
  elevenNamed.push_back(oneMore);
  auto labelled = [](size_t ban, const std::string& label) {
    return ": ban " + std::to_string(ban) + ": the list is written as an object, whose labels a ban cannot keep: "
           "the label \"" + label + "\" is not read";
  };
  // A list of `n` bans written as an object, its labels "l00"... in the
  // order of the bans; the bans as read.
  auto labelledList = [&](size_t n) {
    nlohmann::json list = nlohmann::json::object();
    nlohmann::json read = nlohmann::json::array();
    std::vector<std::string> warnings;
    for (size_t i = 0; i < n; ++i) {
      const std::string label = (i < 10 ? "l0" : "l") + std::to_string(i);
      list[label] = {{"name", "P" + std::to_string(i)}};
      read.push_back(list[label]);
      if (i < 10) warnings.push_back(labelled(i + 1, label));
    }
    if (n > 10) warnings.push_back(oneMore);
    return std::tuple{list.dump(), warnings, read.dump()};
  };
  auto [tenLabels, tenLabelsNamed, tenLabelsRead] = labelledList(10);
  auto [elevenLabels, elevenLabelsNamed, elevenLabelsRead] = labelledList(11);

  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> warnings;  // each after "Bans file <path>"
    std::string read;  // the bans as read: what the next save writes, before the ban it adds
  };
  const Case cases[] = {
      {"a ban after the bracket", R"([{"name":"A"}],{"name":"B"})",
       {" holds text after the list, from line 1, column 15: it was ignored"}, R"([{"name":"A"}])"},
      {"a second list", "[{\"name\":\"A\"}]\n  [{\"name\":\"B\"}]\n",
       {" holds text after the list, from line 2, column 3: it was ignored"}, R"([{"name":"A"}])"},
      {"after an object", R"({"x":{"name":"A"}} {"y":{"name":"B"}})",
       {" holds text after the list, from line 1, column 20: it was ignored", labelled(1, "x")},
       R"([{"name":"A"}])"},
      {"after null", "null x", {" holds text after the list, from line 1, column 6: it was ignored"}, "[]"},
      {"white space only", "[{\"name\":\"A\"}] \r\n\t\n", {}, R"([{"name":"A"}])"},
      {"a meta integer wider than 32 bits", second(R"({"name":"X","meta":{"level":5000000000}})"),
       {": ban 2: the meta value \"level\" is 5000000000," + ints + "2147483647"},
       R"([{"name":"A"},{"name":"X","meta":{"level":2147483647}}])"},
      {"a meta integer just above", second(R"({"name":"X","meta":{"m":2147483648}})"),
       {": ban 2: the meta value \"m\" is 2147483648," + ints + "2147483647"},
       R"([{"name":"A"},{"name":"X","meta":{"m":2147483647}}])"},
      {"a meta integer just below", second(R"({"name":"X","meta":{"m":-2147483649}})"),
       {": ban 2: the meta value \"m\" is -2147483649," + ints + "-2147483648"},
       R"([{"name":"A"},{"name":"X","meta":{"m":-2147483648}}])"},
      {"a meta float beyond a float", second(R"({"name":"X","meta":{"f":-1e300}})"),
       {": ban 2: the meta value \"f\" is -1e+300, which a ban cannot keep (numbers of at most "
        "3.4028234663852886e+38 in size); it is read as -3.4028234663852886e+38"},
       R"([{"name":"A"},{"name":"X","meta":{"f":-3.4028234663852886e+38}}])"},
      {"a timestamp just past the last second", second(R"({"name":"X","timestamp":4294967296})"),
       {": ban 2: the timestamp 4294967296" + times + "4294967295"},
       R"([{"name":"A"},{"name":"X","timestamp":4294967295}])"},
      {"a timestamp before 1970", second(R"({"name":"X","timestamp":-1})"),
       {": ban 2: the timestamp -1" + times + "0, which makes the ban permanent"}, R"([{"name":"A"},{"name":"X"}])"},
      {"a timestamp with a fraction", second(R"({"name":"X","timestamp":1700000000.5})"),
       {": ban 2: the timestamp 1700000000.5" + times + "1700000000"},
       R"([{"name":"A"},{"name":"X","timestamp":1700000000}])"},
      {"timestamps that are booleans", R"([{"name":"A","timestamp":true},{"name":"X","timestamp":false}])",
       {": ban 1: the timestamp true" + times + "1, a time in 1970: the ban has ended",
        ": ban 2: the timestamp false" + times + "0, which makes the ban permanent"},
       R"([{"name":"A","timestamp":1},{"name":"X"}])"},
      {"numbers at the bounds",
       second(R"({"name":"X","timestamp":4294967295,"meta":{"hi":2147483647,"lo":-2147483648,)"
              R"("f":3.4028234663852886e+38}})"),
       {},
       R"([{"name":"A"},{"name":"X","timestamp":4294967295,"meta":{"hi":2147483647,"lo":-2147483648,)"
       R"("f":3.4028234663852886e+38}}])"},
      {"a whole timestamp written as a float", second(R"({"name":"X","timestamp":1700000000.0})"), {},
       R"([{"name":"A"},{"name":"X","timestamp":1700000000}])"},
      {"an owner's note, meta values of other kinds, keys that decode alike",
       R"([{"name":"X","note":"banned by Ann, see thread 123","meta":{"tags":["griefing"],"by":"Ann","extra":null}},)"
       R"({"name":"Y","meta":{"A":1,"%41":2}}])",
       {": ban 1: the meta value \"extra\" is null" + notAKind,
        ": ban 1: the meta value \"tags\" is an array" + notAKind,
        ": ban 1: the key \"note\"" + notAKey,
        ": ban 2: the meta value \"A\" is under the same key as \"%41\" once decoded, which a ban keeps once; it is "
        "not read"},
       R"([{"name":"X","meta":{"by":"Ann"}},{"name":"Y","meta":{"A":2}}])"},
      // Of keys that decode alike, the first in the order of keys that the
      // ban can keep holds the value, whatever the later ones hold.
      {"keys that decode alike, one of a kind a ban cannot keep",
       second(R"({"name":"X","meta":{"%41":null,"%61":1,"A":2,"a":5000000000}})"),
       {": ban 2: the meta value \"%41\" is null" + notAKind,
        ": ban 2: the meta value \"a\" is under the same key as \"%61\" once decoded, which a ban keeps once; it is "
        "not read"},
       R"([{"name":"A"},{"name":"X","meta":{"A":2,"a":1}}])"},
      {"a meta that is not an object", R"([{"name":"A","meta":"vip"},{"name":"X","meta":null}])",
       {": ban 1: the meta is a string, not an object of meta values; it is not read",
        ": ban 2: the meta is null, not an object of meta values; it is not read"},
       R"([{"name":"A"},{"name":"X"}])"},
      {"keys written twice", R"([{"name":"A","name":"B","note":1,"note":2,"meta":{"x":1,"x":2,"x":3}}])",
       {": ban 1: the key \"name\" is written 2" + onlyTheLast,
        ": ban 1: the meta key \"x\" is written 3" + onlyTheLast,
        ": ban 1: the key \"note\"" + notAKey},
       R"([{"name":"B","meta":{"x":3}}])"},
      // What a ban or a meta written again held is not named again.
      {"a list's key and a meta written twice",
       R"({"a":{"name":"A","name":"B"},"b":{"name":"C","meta":{"x":1,"x":2},"meta":{"y":3}},"a":{"name":"D"}})",
       {labelled(1, "a"), ": ban 1: the key \"a\" of the list is written 2 times: only the last ban under it is read",
        labelled(2, "b"), ": ban 2: the key \"meta\" is written 2" + onlyTheLast},
       R"([{"name":"D"},{"name":"C","meta":{"y":3}}])"},
      {"ten values a ban cannot keep", ten, tenNamed, R"([{"name":"X","meta":{"kept":1}}])"},
      {"eleven values a ban cannot keep", eleven, elevenNamed, R"([{"name":"X","meta":{"kept":1}}])"},
      // Read in the order of the labels, as ever, and saved in it.
      {"a list written as an object",
       R"({"griefer":{"name":"X","reason":"griefing","note":"by Ann"},"cheater":{"name":"Y"}})",
       {labelled(1, "cheater"), labelled(2, "griefer"), ": ban 2: the key \"note\"" + notAKey},
       R"([{"name":"Y"},{"name":"X","reason":"griefing"}])"},
      {"ten labels", tenLabels, tenLabelsNamed, tenLabelsRead},
      {"eleven labels", elevenLabels, elevenLabelsNamed, elevenLabelsRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(loadAfresh(c.text));
    const fs::path backup = dir / "bans.json.bak";
    std::string warned;
    for (const std::string& warning : c.warnings) warned += "[warn] Bans file " + file.string() + warning + "\n";
    if (!c.warnings.empty()) warned += "[warn] Bans file as read kept as: " + backup.string() + "\n";
    EXPECT_EQ(console.str(), warned);
    if (c.warnings.empty()) {
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(readAll(backup), c.text);
    }

    ASSERT_TRUE(list->add(makeBan("new")));
    EXPECT_TRUE(list->wait());
    nlohmann::json saved = nlohmann::json::parse(c.read);
    saved.push_back({{"name", "new"}});
    EXPECT_EQ(nlohmann::json::parse(readAll(file)), saved);
    if (!c.warnings.empty()) {
      EXPECT_EQ(readAll(backup), c.text);
    }
    BanList again(file.string(), *logger);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.bans(), list->bans());
    EXPECT_EQ(console.str(), warned) << "the saved file holds only what the bans keep";
  }

  // When the file as read cannot be kept, it is never replaced.
  const std::string large = R"([{"meta":{"level":5000000000}, "reason":")" + std::string(64 * 1024, 'r') + "\"}]";
  TearDown();
  SetUp();
  writeAll(file, large);
  {
    FileSizeLimit fullDisk(16 * 1024);
    EXPECT_TRUE(list->load());
  }
  EXPECT_TRUE(fileOf(*list).writesBlocked());
  EXPECT_NE(console.str().find("[error] Failed to back up bans file: " + file.string()), std::string::npos)
      << console.str();
  list->add(makeBan("new"));
  EXPECT_FALSE(list->wait());
  EXPECT_EQ(readAll(file), large);
  EXPECT_NE(console.str().find("[error] Failed to save bans file: " + file.string() +
                               " (the file as read could not be kept, so it is not replaced); it will be tried again\n"),
            std::string::npos)
      << console.str();
}

// Lists that a stop could not save, left beside the file, are named at the
// next start, saying whether each is newer than the file (an older one put
// in its place would undo the changes saved since), that a newer one goes
// in place once the server is stopped (put there while it runs, the next
// save would keep it as an owner's edit, its bans not applied) and that the
// warning stays until it is moved away.
TEST_F(BanListTest, ListsAStopCouldNotSaveAreNamedAtStartWithTheirAge) {
  const std::string older = "bans.json.unsaved-20260101-000000", newer = "bans.json.unsaved-20260101-000000-2";
  for (const std::string& name : {older, newer}) writeAll(dir / name, "[]");
  writeAll(dir / "other.json.unsaved-20260101-000000", "[]");
  writeAll(dir / "bans.json.bak", "[]");
  const auto t = fs::file_time_type::clock::now();
  fs::last_write_time(dir / older, t - std::chrono::hours(2));
  fs::last_write_time(dir / newer, t);
  auto warning = [this](const std::string& name, const std::string& age, const std::string& advice) {
    return "[warn] Bans file " + (dir / name).string() + " holds a list that a stop could not save, " + age +
           file.string() + ": " + advice + "; move it away once dealt with\n";
  };
  const std::string keep = "stop the server, then put it in place of " + file.string() + " to keep its bans";
  const std::string undo = "put in its place, it would undo the ban changes saved since it was kept";
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "with a file" : "without a file");
    if (present) {
      writeAll(file, "[]");
      fs::last_write_time(file, t - std::chrono::hours(1));
    }
    console.str("");
    EXPECT_EQ(list->load(), present);
    const std::string expected =
        present ? warning(older, "not newer than ", undo) + warning(newer, "newer than ", keep)
                : warning(older, "and there is no ", keep) + warning(newer, "and there is no ", keep) +
                      "[warn] Failed to open bans file: " + file.string() + "\n";
    EXPECT_EQ(console.str(), expected);
  }
}


// A process killed with SIGKILL in the middle of saving leaves bans.json
// whole: either the list before the save or the one after. The writer is this
// test binary started again, saving two lists in turn until it is killed.
constexpr const char* kWriterDirEnv = "HARROWMERE_BAN_WRITER_DIR";
constexpr const char* kWriterFdEnv = "HARROWMERE_BAN_WRITER_FD";
constexpr const char* kCopierDirEnv = "HARROWMERE_BAN_COPIER_DIR";

std::vector<Ban> numberedBans(int n) {
  std::vector<Ban> bans;
  for (int i = 0; i < n; ++i) bans.push_back(makeBan("player" + std::to_string(i), "10.0.0." + std::to_string(i % 250),
                                                     "", "", "", std::string(200, 'r'), 1'800'000'000u + i));
  return bans;
}

// This test binary started again to run only `test`, with `env` added to
// its environment and `keep` (a descriptor) left open; its output goes
// nowhere. The process id.
pid_t startAgain(const char* test, std::vector<std::string> env, int close = -1) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close >= 0) posix_spawn_file_actions_addclose(&actions, close);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

// Killed anywhere in a save, the writer never leaves a file that the next
// start names or announces as an owner's edit, nor one that piles up, with
// or without extended attributes on the folder (without, the start says so
// once): a save cut short is kept aside only when it holds a ban the file
// lacks (each such under a name of its own), a whole save not
// put in place is put in place at the start (it was made from the file
// there), and a save the file already holds (the file an exchange
// displaced) is removed; no whole list is left aside. Kills come at any
// moment, as soon as a save's temporary file is there (which cuts it short),
// and while it holds a whole list (flushed but not yet put in place, or
// displaced but not yet removed): for that the writer is stopped until its
// files are seen so.
TEST(BanListKillTest, SigkillWhileSavingLeavesAWholeFile) {
  if (const char* dir = std::getenv(kWriterDirEnv)) {
    // The writer: save in turn a small and a large list, report each save.
    const int fd = std::atoi(std::getenv(kWriterFdEnv));
    std::ostringstream sink;
    Logger log((fs::path(dir) / "writer.log").string(), sink, false);
    BanList list((fs::path(dir) / "bans.json").string(), log);
    const std::vector<Ban> lists[2] = {numberedBans(1), numberedBans(3000)};
    for (int i = 0; i < 100000; ++i) {  // bounded; a vanished reader ends it sooner (SIGPIPE)
      setBans(list, lists[i % 2]);
      saveNow(list);
      if (::write(fd, "s", 1) != 1) break;
    }
    return;
  }

  const fs::path dir = fs::temp_directory_path() / ("ban_kill_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path temp = dir / "bans.json.tmp";
  // The two texts a save can leave.
  std::string texts[2];
  {
    std::ostringstream sink;
    Logger log((dir / "probe.log").string(), sink, false);
    BanList probe((dir / "probe.json").string(), log);
    for (int i = 0; i < 2; ++i) {
      setBans(probe, numberedBans(i == 0 ? 1 : 3000));
      saveNow(probe);
      texts[i] = readAll(dir / "probe.json");
    }
  }
  auto isText = [&texts](const std::string& text) { return text == texts[0] || text == texts[1]; };
  auto holdsWholeList = [&](const fs::path& p) {
    std::error_code error;
    const auto size = fs::file_size(p, error);
    return !error && (size == texts[0].size() || size == texts[1].size()) && isText(readAll(p));
  };

  enum Moment { kAnyMoment, kTempFileThere, kWholeListLeft };
  int wholeLeft = 0;
  const bool folderTakesMarks = takesMarks(dir);  // not on ramfs, for one
  const std::string unmarkable = unmarkableLine(dir / "bans.json");
  for (int round = 0; round < 24; ++round) {
    const Moment moment = static_cast<Moment>(round % 3);
    const bool noAttributes = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (noAttributes ? ", no attributes" : ""));
    fs::remove(dir / "bans.json");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::vector<std::string> env = {std::string(kWriterDirEnv) + "=" + dir.string(),
                                    std::string(kWriterFdEnv) + "=" + std::to_string(pipeFds[1])};
    if (noAttributes) env.push_back(std::string(refused_attributes::kRefusedAttributesEnv) + "=1");
    const pid_t child = startAgain("BanListKillTest.SigkillWhileSavingLeavesAWholeFile", env, pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_GT(child, 0);

    // Let a few saves complete (more each round), then kill during the next.
    const int saves = 2 + round;
    int seen = 0;
    char c;
    while (seen < saves && ::read(pipeFds[0], &c, 1) == 1) ++seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool caught = false;
    if (moment == kTempFileThere) {
      while (!fs::exists(temp) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    } else if (moment == kWholeListLeft) {
      // Stopped, the writer's files stay as a kill would leave them.
      while (!caught && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::kill(child, SIGSTOP) != 0 || ::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status))
          break;
        caught = holdsWholeList(temp);
        if (!caught) ::kill(child, SIGCONT);
      }
      wholeLeft += caught;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_EQ(seen, saves) << "the writer ended early";
    ASSERT_TRUE(WIFSIGNALED(status));
    if (moment == kWholeListLeft) {
      ASSERT_TRUE(caught) << "the writer's files were never seen holding two whole lists";
    }

    const std::string text = readAll(dir / "bans.json");
    EXPECT_TRUE(isText(text)) << text.size() << " bytes";
    // What the kill left, for what the restart is to make of it: the later
    // of two whole saves is the list.
    const bool leftWhole = holdsWholeList(temp);
    const std::string leftover = leftWhole ? readAll(temp) : "";
    const bool notPutInPlace = leftWhole && notedNumber(dir, leftover) > notedNumber(dir, text);

    // A restart and one change.
    const std::vector<fs::path> cutBefore = filesNamed(dir, "bans.json.cut-short");
    {
      refused_attributes::refuse(noAttributes);
      std::ostringstream sink;
      Logger log((dir / "restart.log").string(), sink, false);
      BanList again((dir / "bans.json").string(), log);
      ASSERT_TRUE(again.load());
      EXPECT_EQ(again.bans().size(), parseBanFile(notPutInPlace ? leftover : text).bans.size())
          << "file " << text.size() << " bytes, save " << notedNumber(dir, text) << "; leftover " << leftover.size()
          << " bytes, save " << notedNumber(dir, leftover);
      ASSERT_TRUE(again.add(makeBan("after round " + std::to_string(round))));
      EXPECT_TRUE(again.close());
      refused_attributes::refuse(false);
      const std::string said = sink.str();
      size_t times = 0;
      for (size_t at = said.find(unmarkable); at != std::string::npos; at = said.find(unmarkable, at + 1)) ++times;
      EXPECT_EQ(times, noAttributes || !folderTakesMarks ? 1u : 0u) << said;
    }
    EXPECT_FALSE(fs::exists(temp));
    std::vector<fs::path> cutNow = filesNamed(dir, "bans.json.cut-short");
    std::erase_if(cutNow, [&](const fs::path& p) { return std::ranges::count(cutBefore, p) != 0; });
    EXPECT_LE(cutNow.size(), 1u);
    for (const fs::path& kept : cutNow) EXPECT_TRUE(holdsABanTheFileLacks(readAll(kept), text)) << kept;
    // No owner edits the file here: nothing is kept as an owner's edit, nor
    // as a list whose writer is not known, nor aside as a save not put in place.
    for (const char* name : {"bans.json.changed-", "bans.json.unmarked", "bans.json.unfinished"})
      for (const fs::path& kept : filesNamed(dir, name))
        ADD_FAILURE() << "a save of the server's kept aside: " << kept << ", " << fs::file_size(kept) << " bytes";
  }
  EXPECT_GT(wholeLeft, 0);
  fs::remove_all(dir);
}

// A process killed with SIGKILL while it copies the file as read (a
// hand-edited file, with a note after the list) leaves no copy cut short
// under a copy's name: what the restart finds at bans.json.bak is the whole
// file or nothing, and its copy is whole. Killed as soon as the copy is
// there, halfway through it, and once it is written (while it is flushed).
TEST(BanListKillTest, SigkillWhileCopyingLeavesNoCopyCutShort) {
  if (const char* dir = std::getenv(kCopierDirEnv)) {
    std::ostringstream sink;
    Logger log((fs::path(dir) / "copier.log").string(), sink, false);
    BanList list((fs::path(dir) / "bans.json").string(), log);
    list.load();
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("ban_copy_kill_test_" + std::to_string(::getpid()));
  const std::string source = banFileText(numberedBans(60000)) + "\n[\"a note after the list\"]\n";
  const fs::path copy = dir / "bans.json.copy.tmp";
  for (const double part : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE("killed once " + std::to_string(part) + " of the copy is written");
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeAll(dir / "bans.json", source);
    const pid_t child =
        startAgain("BanListKillTest.SigkillWhileCopyingLeavesNoCopyCutShort", {std::string(kCopierDirEnv) + "=" + dir.string()});
    ASSERT_GT(child, 0);
    // Whichever name the copy is written under.
    auto written = [&] {
      std::error_code error;
      for (const fs::path& p : {copy, dir / "bans.json.bak"}) {
        const auto size = fs::file_size(p, error);
        if (!error && static_cast<double>(size) >= part * static_cast<double>(source.size())) return true;
      }
      return false;
    };
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!written() && ::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    for (const fs::path& p : filesNamed(dir, "bans.json.bak"))
      EXPECT_TRUE(readAll(p) == source) << p << " holds " << fs::file_size(p) << " of " << source.size() << " bytes";

    std::ostringstream console;
    Logger log((dir / "restart.log").string(), console, false);
    BanList again((dir / "bans.json").string(), log);
    ASSERT_TRUE(again.load());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(readAll(dir / "bans.json.bak"), source);
    EXPECT_EQ(filesNamed(dir, "bans.json.bak").size(), 1u);
    EXPECT_NE(console.str().find("[warn] Bans file as read kept as: " + (dir / "bans.json.bak").string()),
              std::string::npos)
        << console.str();
  }
  fs::remove_all(dir);
}

// A stop whose saves fail keeps the list as bans.json.unsaved-...; a
// process killed while that copy is written or flushed (as a service
// manager's stop timeout does) loses none of it: its source was the
// process, so the next start keeps what the copy holds, under an .unsaved-
// name when whole (named, with the warnings any kept list gets), else as
// bans.json.unsaved.cut-short unless it holds no ban the file lacks, and
// says so. The stopper is this test binary
// started again; it stops once its copy is flushed, or it is killed as soon
// as the copy is there.
TEST(BanListKillTest, SigkillWhileAStopKeepsTheListLosesNone) {
  constexpr const char* kStopperDirEnv = "HARROWMERE_BAN_STOPPER_DIR";
  constexpr const char* kStopperFdEnv = "HARROWMERE_BAN_STOPPER_FD";
  constexpr int kLoaded = 20000, kAdded = 14;
  auto added = [] {
    std::vector<Ban> bans;
    for (int i = 0; i < kAdded; ++i) bans.push_back(makeBan("added" + std::to_string(i)));
    return bans;
  };
  if (const char* dir = std::getenv(kStopperDirEnv)) {
    // The stopper: saves fail (a folder where they are written); the stop
    // keeps the list beside the file, and stays in its flush.
    const int fd = std::atoi(std::getenv(kStopperFdEnv));
    watched_syncs::watch([fd](int flushed) {
      char name[PATH_MAX] = "";
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(flushed)).c_str(), name, sizeof name - 1);
      const std::string file(name, n > 0 ? static_cast<size_t>(n) : 0);
      if (file.find(".unsaved") != std::string::npos || file.find(".copy.tmp") != std::string::npos) {
        if (::write(fd, "f", 1) == 1) {
          for (;;) ::pause();
        }
      }
      return 0;
    });
    std::ostringstream sink;
    Logger log((fs::path(dir) / "stopper.log").string(), sink, false);
    BanList list((fs::path(dir) / "bans.json").string(), log);
    list.load();
    fs::create_directory(fs::path(dir) / "bans.json.tmp");
    for (const Ban& ban : added()) list.add(ban);
    list.close();
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("ban_stop_kill_test_" + std::to_string(::getpid()));
  const std::vector<Ban> loaded = numberedBans(kLoaded);
  std::vector<Ban> all = loaded;
  for (const Ban& ban : added()) all.push_back(ban);
  const std::string list = banFileText(all);
  for (const bool flushing : {true, false}) {
    SCOPED_TRACE(flushing ? "killed while the copy is flushed" : "killed as soon as the copy is there");
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeAll(dir / "bans.json", banFileText(loaded));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = startAgain("BanListKillTest.SigkillWhileAStopKeepsTheListLosesNone",
                                   {std::string(kStopperDirEnv) + "=" + dir.string(),
                                    std::string(kStopperFdEnv) + "=" + std::to_string(pipeFds[1])},
                                   pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_GT(child, 0);
    int status = 0;
    if (flushing) {
      char c = 0;
      EXPECT_EQ(::read(pipeFds[0], &c, 1), 1) << "the stopper never flushed its copy";
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto there = [&dir] {
        for (const auto& e : fs::directory_iterator(dir)) {
          const std::string name = e.path().filename().string();
          if (name.find(".unsaved") != std::string::npos || name == "bans.json.copy.tmp") return true;
        }
        return false;
      };
      while (!there() && ::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);

    std::ostringstream console;
    Logger log((dir / "restart.log").string(), console, false);
    BanList again((dir / "bans.json").string(), log);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.bans().size(), loaded.size());
    EXPECT_FALSE(fs::exists(dir / "bans.json.copy.tmp"));
    EXPECT_FALSE(fs::exists(dir / "bans.json.unsaved.tmp"));
    const std::vector<fs::path> kept = unsavedFiles(dir);
    const fs::path cut = dir / "bans.json.unsaved.cut-short";
    // Cut short before the bans the stop added: the file holds them all.
    const bool removed = console.str().find(" is a list a stop could not save, cut short (the server was killed "
                                            "while writing it): it holds no ban " + (dir / "bans.json").string() +
                                            " lacks, so it is removed\n") != std::string::npos;
    if (removed) {
      EXPECT_FALSE(flushing);
      EXPECT_TRUE(kept.empty());
      EXPECT_FALSE(fs::exists(cut));
    } else if (flushing || !fs::exists(cut)) {
      ASSERT_EQ(kept.size(), 1u) << console.str();
      EXPECT_TRUE(readAll(kept[0]) == list) << fs::file_size(kept[0]) << " of " << list.size() << " bytes";
      EXPECT_NE(console.str().find("[warn] Bans file " + kept[0].string() +
                                   " holds a list that a stop could not save, newer than "),
                std::string::npos)
          << console.str();
    } else {
      EXPECT_TRUE(kept.empty());
      const std::string part = readAll(cut);
      EXPECT_EQ(list.compare(0, part.size(), part), 0) << "the start of the list";
      EXPECT_NE(console.str().find("[warn] A leftover " + (dir / "bans.json.unsaved.tmp").string() +
                                   " is a list a stop could not save, cut short"),
                std::string::npos)
          << console.str();
    }
    if (flushing) {
      EXPECT_NE(console.str().find("[warn] A leftover " + (dir / "bans.json.unsaved.tmp").string() +
                                   " is a whole list a stop could not save (the server was killed before it got its "
                                   "name): it is kept as " + kept.at(0).string() + "\n"),
                std::string::npos)
          << console.str();
    }
  }
  fs::remove_all(dir);
}

}  // namespace

// Host assignment of server-side NPCs on a fake clock: the nearest viewer
// becomes host, a silent host is replaced, a script-chosen host stays while
// it sees and reports, the choice is made again after the period, and
// handlers that change the NPC list while the step runs.
#include "world/npc_hosts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "network/packets/npc_packets.h"
#include "world_test_fixture.h"

namespace {

using namespace worldtest;
using Lines = std::vector<std::string>;

// Fixture with two spawned viewers and one activated NPC that both of them see. Ids 1 and 2 show
// up as "slot:flag" text in the packet lists and as host ids in the events.
class NpcHostTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    a = join(1, "A");
    b = join(2, "B");
    a->spawned = b->spawned = true;
    // A is 300 away from the origin and B is 500 away, so with the NPC placed as in the last test,
    // A is the nearer viewer.
    a->position = {300, 0, 0};
    b->position = {0, 0, -500};
    npc = manager().createNpc(hero);
    npc->visibleTo = {1, 2};
    // The drain throws away the activation traffic, so the first step's drain sees only host
    // packets from that step.
    net.postCommand(std::make_shared<NetActivateNPCCommand>(npc->id));
    drain();
  }

  // One host step at `now`: the kNPCHost packets sent ("slot:flag") and the
  // host events raised.
  Lines step(uint64_t now) {
    // Sets the fake clock to the step's time before updating, so anything that reads the clock
    // during the update sees now.
    fakeNow = now;
    // Events are cleared here, so events raised by calls made before the step, such as setNpcHost,
    // never show up in a step's list.
    events.seen.clear();
    updateNpcHosts(timeouts, now, net, manager());
    Lines packets;
    for (const auto& sent : drain()) {
      PacketNPCHost host;
      // Anything that is not a host packet, or that fails to decode, is left out, so only host
      // changes are compared.
      if (!sent.bytes.empty() && sent.bytes[0] == PacketNPCHost::id && packettest::decode(sent.bytes, host))
        packets.push_back(std::to_string(sent.to.systemIndex) + ":" + std::to_string(host.isHost));
    }
    return packets;
  }
  // Returns -1 when the NPC has no host, which is the value the scenario rows expect for "no
  // host".
  int32_t hostId() const {
    auto host = currentNpcHost(*npc, manager());
    return host ? host->id : -1;
  }
  // Uses the same text as the recorder's log, with -1 standing for no new host or no old one.
  std::string event(int32_t newHost, int32_t oldHost) const {
    return "onNpcChangeHostPlayer(" + std::to_string(npc->id) + "," + std::to_string(newHost) + "," +
           std::to_string(oldHost) + ")";
  }

  // Timeout state shared by updateNpcHosts and setNpcHost. SetUp does not reset it, so each
  // scenario gets a fresh one only because the loop rebuilds the whole fixture.
  NpcHostTimeouts timeouts;
  std::shared_ptr<RemotePlayer> a, b;
  std::shared_ptr<RemoteNPC> npc;
};

struct Step {
  uint64_t now;
  std::function<void()> before;  // may be empty
  Lines packets;
  // A function instead of a list, because npc->id is only known after the scenario's SetUp has
  // run.
  std::function<Lines()> events;  // empty: none expected
  int32_t host;
  uint64_t decidedAt = 0;  // the decision time afterwards; 0: not checked
};

TEST_F(NpcHostTest, ScenarioTable) {
  // wrapStart is 1024 ms before 2^32, so wrapStart + 2001 lands 977 ms past the point where a
  // 32-bit clock wraps.
  const uint64_t wrapStart = 0xFFFFFC00u, wrap = uint64_t{1} << 32;
  // Stands for the host's client reporting in. Callers set fakeNow first, because step only sets
  // it after the before hook has run.
  auto report = [this] { npc->hostUpdateTime = fakeNow; };
  auto none = [] { return Lines{}; };
  // The drain discards setNpcHost's own packets, so the first step expects none, even though B
  // already counts as host there.
  auto scriptChoosesB = [&] {
    setNpcHost(timeouts, 1000, net, manager(), *npc, b);
    npc->hostSetByScript = 1;
    drain();
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // The timings pin down two limits. A host is kept at exactly 2000 ms of silence (1000 to 3000)
  // and replaced at 2001. A choice is remade once more than 30000 ms have passed: decidedAt
  // becomes 31001 at 31001, is still 31001 at 61001 even though B moved nearer at 40000, and B
  // takes over only at 61002.
  const std::vector<Scenario> scenarios = {
      {"the nearer of two viewers becomes host",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1100, nullptr, {}, none, 1}}},
      {"a silent host goes to the other viewer after 2000 ms",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {3000, nullptr, {}, none, 1},
        {3001, nullptr, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2}}},
      {"a silent host with no other viewer is cleared, then may be chosen again",
       {{1000, [&] { npc->visibleTo = {1}; }, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {3001, nullptr, {"1:0"}, [&] { return Lines{event(-1, 1)}; }, -1},
        {3002, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1}}},
      {"the choice is made again after 30000 ms",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {31001, [&] { fakeNow = 31001; report(); }, {}, none, 1, 31001},
        {40000, [&] { fakeNow = 40000; report(); b->position = {0, 0, 100}; }, {}, none, 1},
        {61001, [&] { fakeNow = 61001; report(); }, {}, none, 1, 31001},
        {61002, [&] { fakeNow = 61002; report(); }, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2}}},
      {"a script-chosen host stays until it stops seeing the NPC",
       {{1000, scriptChoosesB, {}, none, 2},
        {32000, [&] { fakeNow = 32000; report(); }, {}, none, 2},
        {63000, [&] { fakeNow = 63000; report(); }, {}, none, 2, 1000},
        {63100, [&] { npc->visibleTo.erase(2); }, {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"a departed host is replaced and reported as -1",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1100,
         [&] {
           manager().remove(1);  // the test still holds the player object
           // Once A is gone, B takes over, and the event names -1 as the old host instead of 1.
           npc->visibleTo.erase(1);
         },
         {"2:1"}, [&] { return Lines{event(2, -1)}; }, 2}}},
      {"of two viewers at the same distance the first met becomes host",
       {{1000, [&] { b->position = {0, 0, -300}; }, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {3001, nullptr, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2},
        {5002, [&] { a->position = {0, 0, -300}; }, {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"a departed host with no other viewer is cleared and reported as -1",
       {{1000, [&] { npc->visibleTo = {1}; }, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1100, [&] { manager().remove(1); }, {}, [&] { return Lines{event(-1, -1)}; }, -1},
        {1200, nullptr, {}, none, -1}}},
      {"a host handed over by script to a viewer that then falls silent goes back to the nearest",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1100,
         [&] {
           // B never reports, so its silence counts from this hand-over at 1100: it is kept at
           // 3100 and replaced by A at 3101.
           setNpcHost(timeouts, 1100, net, manager(), *npc, b);
           npc->hostSetByScript = 1;
         },
         {"1:0", "2:1"}, none, 2},  // the script's own change raised its event before the step
        {3100, nullptr, {}, none, 2},
        {3101, nullptr, {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"an NPC nobody sees loses its host",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1100, [&] { npc->visibleTo.clear(); }, {"1:0"}, [&] { return Lines{event(-1, 1)}; }, -1},
        {1200, nullptr, {}, none, -1}}},
      {"a viewer without a defined distance loses to one with a distance, wherever it comes",
       {{1000, [&] { a->position = {NAN, 0, 0}; }, {"2:1"}, [&] { return Lines{event(2, -1)}; }, 2},
        {1100, [&] { npc->visibleTo = {1}; }, {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"a host chosen when the clock reads 0 falls silent and is chosen again like any other",
       {{0, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {2000, nullptr, {}, none, 1},
        {2001, nullptr, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2}}},
      {"a choice made when the clock reads 0 is made again after 30000 ms",
       {{0, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {30001, [&] { fakeNow = 30001; report(); b->position = {0, 0, 100}; }, {"1:0", "2:1"},
         [&] { return Lines{event(2, 1)}; }, 2}}},
      {"a script-chosen host kept for weeks, then left to the automatic choice, gives way to the nearest",
       {{1000, scriptChoosesB, {}, none, 2},
        {1000 + 0x80000000u + 60000,
         [&] {
           // More than 2^31 ms after the script's choice. B has just reported, so it is not
           // silent, and the switch to A comes from the automatic choice alone.
           fakeNow = 1000 + 0x80000000u + 60000;
           report();
           // Only once the script flag is cleared may the automatic choice replace B.
           npc->hostSetByScript = 0;
         },
         {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"a host silent for a wrap of the 32-bit clock and a second is silent",
       {{1000, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {1000 + wrap + 1000, nullptr, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2}}},
      // A script's choice inside the step (a spawn handler of the streamer's
      // refresh), stamped 2 ms after the step read its now, is just made.
      {"a host a script chose inside the step stays",
       {{1000,
         [&] {
           // The choice is stamped at 1002, later than the step's now of 1000. It is kept as made,
           // decidedAt reads 1002, and silence counts from 1002: B is kept at 3002 and replaced at
           // 3003.
           setNpcHost(timeouts, 1002, net, manager(), *npc, b);
           npc->hostSetByScript = 1;
         },
         {"2:1"}, none, 2, 1002},
        {3002, nullptr, {}, none, 2},
        {3003, nullptr, {"2:0", "1:1"}, [&] { return Lines{event(1, 2)}; }, 1}}},
      {"a choice made inside the step is not made again in it",
       {{wrap + 1000, [&] { setNpcHost(timeouts, wrap + 1002, net, manager(), *npc, b); }, {"2:1"}, none, 2,
         wrap + 1002}}},
      {"the silence limit across the 32-bit clock's wrap",
       {{wrapStart, nullptr, {"1:1"}, [&] { return Lines{event(1, -1)}; }, 1},
        {wrapStart + 2000, nullptr, {}, none, 1},
        {wrapStart + 2001, nullptr, {"1:0", "2:1"}, [&] { return Lines{event(2, 1)}; }, 2}}},
  };
  // The fixture is torn down and rebuilt for every scenario, so each one starts with the same two
  // viewers and a new NPC, and SCOPED_TRACE names the failing scenario and step time.
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    TearDown();
    SetUp();
    for (const auto& s : scenario.steps) {
      SCOPED_TRACE(s.now);
      // The hook runs before step, so its changes to positions, visibility or reports are what the
      // update sees.
      if (s.before) s.before();
      EXPECT_EQ(step(s.now), s.packets);
      EXPECT_EQ(events.seen, s.events());
      EXPECT_EQ(hostId(), s.host);
      if (s.decidedAt != 0) {
        // decidedAt of 0 means the row does not check the decision time.
        EXPECT_EQ(npc->hostDecisionTime, s.decidedAt);
      }
    }
  }
}

TEST_F(NpcHostTest, TheNetworkThreadLearnsEveryHostChange) {
  auto relayHost = [&] { return net.threadState().peers[npc->id].hostSlot; };
  // Choosing A also stamps hostUpdateTime with the step's time and sets hasHost.
  step(5000);
  EXPECT_EQ(npc->hostUpdateTime, 5000u);
  EXPECT_EQ(npc->hasHost, 1);
  EXPECT_EQ(relayHost(), 1);
  // Dropping A from visibleTo forces a switch in the very next step, without waiting for A to fall
  // silent.
  npc->visibleTo = {2};
  step(5100);
  EXPECT_EQ(relayHost(), 2);
  npc->visibleTo.clear();
  // With no viewers left, the network thread's peer slot goes to -1 and hasHost to 0.
  step(5200);
  EXPECT_EQ(relayHost(), -1);
  EXPECT_EQ(npc->hasHost, 0);
}

TEST_F(NpcHostTest, AutomaticDecisionClearsTheScriptFlag) {
  setNpcHost(timeouts, 1000, net, manager(), *npc, b);
  npc->hostSetByScript = 1;
  // The script's host loses sight, so the step picks A itself and resets hostSetByScript to 0.
  npc->visibleTo.erase(2);
  step(1100);
  EXPECT_EQ(npc->hostSetByScript, 0);
  EXPECT_EQ(hostId(), 1);
}

TEST_F(NpcHostTest, HandlersThatCreateAndDestroyNpcsDuringTheStep) {
  // The second NPC is left alive only in the manager, so removing it inside the handler really
  // destroys it while the step is still running.
  auto second = manager().createNpc(hero);
  second->visibleTo = {1, 2};
  const int32_t secondId = second->id;
  second.reset();
  std::shared_ptr<RemoteNPC> created;
  events.handler = [&](const std::string& name) {
    // Acts only on the first host event, through the created guard, so the NPC it creates is not
    // followed by further removals and creations.
    if (name != "onNpcChangeHostPlayer" || created) return;
    manager().remove(secondId);
    created = manager().createNpc(hero);
    created->visibleTo = {2};
  };
  const Lines packets = step(1000);
  // Only the first NPC got a host: the destroyed one is skipped, the new one
  // waits for the next step.
  EXPECT_EQ(packets, Lines{"1:1"});
  EXPECT_EQ(events.seen, Lines{event(1, -1)});
  ASSERT_TRUE(created);
  // The next step finds the NPC created inside the handler and gives it B, its only viewer. The
  // first NPC keeps A without sending anything.
  EXPECT_EQ(step(1100), Lines{"2:1"});
  EXPECT_FALSE(currentNpcHost(*created, manager()) == nullptr);
}

TEST_F(NpcHostTest, TheNearestIsMeasuredInThreeDimensionsFromThePlayersPosition) {
  a->position = {0, 400, 0};  // 400 above
  // The camera sits at the origin, but distance is taken from position, which is 400 away, so B at
  // 350 wins.
  a->cameraPosition = {0, 0, 0};
  b->position = {0, 0, 350};
  EXPECT_EQ(findNpcHostCandidate(manager(), *npc, npc->visibleTo, nullptr), b);
  // Passing B as the excluded player leaves A as the candidate.
  EXPECT_EQ(findNpcHostCandidate(manager(), *npc, npc->visibleTo, b.get()), a);
  npc->visibleTo = {1, 2, npc->id, 5};  // an NPC and a free id are no candidates
  // The NPC's own id and id 5 are skipped, because only players found in the manager count.
  EXPECT_EQ(findNpcHostCandidate(manager(), *npc, npc->visibleTo, nullptr), b);
}

}  // namespace

// NPC script API: script action classes and their registry, the queued
// script action (type, bytes, finish), and the NPC functions over a world
// whose network runs its commands by hand on a recording transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../world/world_test_fixture.h"
#include "failing_natives.h"
#include "host_fixture.h"
#include "network/packets/npc_packets.h"
#include "script/api/npc_action_class.h"
#include "world/after_change.h"
#include "world/npc_actions.h"
#include "world/npc_handlers.h"

namespace {

using packettest::Bytes;

// Records each send with whether the first NPC's network slot was active
// at that moment (the create and destroy announcements must find it so).
class SlotWatchingTransport : public nettest::RecordingTransport {
 public:
  // Passes every send on to the recording transport, and notes first the packet's first byte and
  // whether peer slot kNpc was connected at that moment.
  bool send(const uint8_t* bytes, size_t length, netkit::PacketPriority p, netkit::PacketReliability r, uint8_t c,
            const netkit::SystemAddress& to) override {
    // Before SetUp sets `state`, or if the peer table is too short, this counts as "slot off".
    const bool active = state && state->peers.size() > kNpc && state->peers[kNpc].connected;
    lines.push_back(std::to_string(bytes[0]) + (active ? " slot on" : " slot off"));
    return RecordingTransport::send(bytes, length, p, r, c, to);
  }
  // The peer slot that the first NPC takes. It equals the fixture's kSlots, so NPC ids start right
  // after the eight player slots (createNpc returns 8).
  static constexpr size_t kNpc = 8;
  NetThreadState* state = nullptr;
  std::vector<std::string> lines;
};

// The host runs over a Network whose thread state is built by hand on the watching transport, and
// whose commands run only when a test calls runCommands.
class NpcApiTest : public HostFixture {
 protected:
  static constexpr uint32_t kSlots = 8;

  // The order matters. The peer table exists before the transport points at it, the character
  // manager has the same eight slots, the registry and world hook are on the host before init
  // reads them, and PC_HERO is present for createNpc's default instance.
  void SetUp() override {
    HostFixture::SetUp();
    nettest::makeState(net.threadState(), transport, kSlots);
    transport.state = &net.threadState();
    net.threadState().running = true;
    worldtest::resetManager(kSlots);
    net.setCharacterDirectory(&worldtest::manager());
    worldServices() = WorldServices{};
    worldServices().network = &net;
    worldServices().clock = &worldtest::fakeClock;
    worldtest::fakeNow = 1000;
    DaedalusRegistry::clear();
    DaedalusRegistry::addDefaultHeroIfMissing();
    host->hooks.npcActionRegistry = &registry;
    host->hooks.world = [] { return std::string("NEWWORLD\\NEWWORLD.ZEN"); };
    ASSERT_TRUE(host->init(false));
    // ::record joins its arguments with commas into one entry of ::trace, and trace() below reads
    // and clears those entries.
    eval("::trace <- []; ::record <- function(...) { local s = \"\"; foreach (i, a in vargv)"
         " s += (i ? \",\" : \"\") + a; ::trace.push(s) }");
  }
  void TearDown() override {
    // Queued script actions hold VM references: they go before the VM.
    worldtest::resetManager(0);
    worldServices() = WorldServices{};
    DaedalusRegistry::clear();
    HostFixture::TearDown();
  }

  std::string trace() {
    return eval("local s = \"\"; foreach (x in ::trace) s += x + \";\"; ::trace.clear(); return s");
  }
  // This creates a player in the manager, connects its peer slot so that sends to it are recorded,
  // and marks it spawned.
  std::shared_ptr<RemotePlayer> joinSpawned(uint16_t slot) {
    auto player = worldtest::manager().createPlayer(nettest::slotAddress(slot), DaedalusRegistry::findNpc("PC_HERO"));
    net.threadState().peers[slot].connect(nettest::slotAddress(slot));
    player->spawned = true;
    return player;
  }
  std::shared_ptr<RemoteNPC> npc(int32_t id) { return worldtest::manager().getNpc(id); }
  // The queued action's entry in an actions packet.
  static Bytes written(const INPCAction& action) {
    PacketNPCActions packet;
    action.serialize(packet);
    return packettest::bytesOf(packet.actions);
  }

  NpcActionRegistry registry;
  Network net;
  SlotWatchingTransport transport;
};

// Action types are given as classes are first met: A takes 24 and its subclass B takes 25.
// NpcAction itself and unrelated classes report -1. Asking for A again does not give it a new
// type.
TEST_F(NpcApiTest, ActionClassesTakeTypesFrom24InDeclarationOrder) {
  check({
      {"return typeof NpcAction()", "NpcAction"},
      {"return typeof clone NpcAction()", "NpcAction"},
      {"::A <- class extends NpcAction {}; return getNpcActionType(A)", "24"},
      // A class extending an action class is one too.
      {"::B <- class extends A {}; return getNpcActionType(B)", "25"},
      {"return getNpcActionType(NpcAction)", "-1"},
      {"return getNpcActionType(class {})", "-1"},
      {"return getNpcActionType(A)", "24"},
  });
  EXPECT_EQ(registry.count(), 2u);
  // This fetches class A from the root table into a handle. The pop below removes both the class
  // and the root table.
  HSQOBJECT a;
  sq_pushroottable(host->vm);
  sq_pushstring(host->vm, "A", -1);
  sq_get(host->vm, -2);
  sq_getstackobj(host->vm, -1, &a);
  EXPECT_FALSE(registry.add(host->vm, a)) << "a class is registered once";
  sq_pop(host->vm, 2);
  EXPECT_EQ(registry.count(), 2u);
}

// The first script row registers one anonymous action class. The fill loop then adds classes until
// registration throws, which happens after kMaxClasses - 1 more, leaving the registry at exactly
// kMaxClasses.
TEST_F(NpcApiTest, TheRegistryHoldsItsClassesAndIsFullAfter16384) {
  // An action class dropped by every script stays alive: its identity can
  // never come back as another class's.
  check({
      {"local w = (class extends NpcAction {}).weakref(); return w.ref() != null", "true"},
      {"local w = (class {}).weakref(); return w.ref() != null", "false"},
  });
  const std::string fill =
      "local n = 0; try { while (true) { local c = class extends NpcAction {}; ++n } } catch (e) "
      "{ return n + \" \" + e }";
  EXPECT_EQ(eval(fill), std::to_string(NpcActionRegistry::kMaxClasses - 1) + " Failed to register NpcAction!");
  EXPECT_EQ(registry.count(), NpcActionRegistry::kMaxClasses);
}

// A handler sees isNpc true during onNpcCreated and false during onNpcDestroyed, so the NPC is
// added before the create event and removed before the destroy event. Its announcements are sent
// only by runCommands, which shows whether peer slot 8 was connected at send time.
TEST_F(NpcApiTest, CreateAndDestroyOrderTheirSlotBeforeTheirAnnouncement) {
  joinSpawned(0);
  eval("addEventHandler(\"onNpcCreated\", @(id) ::record(\"created\", id, isNpc(id)))");
  eval("addEventHandler(\"onNpcDestroyed\", @(id) ::record(\"destroyed\", id, isNpc(id)))");
  EXPECT_EQ(eval("return createNpc(\"Guard\")"), "8");
  EXPECT_EQ(trace(), "created,8,true;");
  auto guard = npc(8);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->name, "Guard");
  EXPECT_EQ(guard->world, "NEWWORLD\\NEWWORLD.ZEN");
  EXPECT_EQ(guard->instance, DaedalusRegistry::findNpc("PC_HERO"));
  EXPECT_FALSE(guard->spawned);
  net.runCommands();
  EXPECT_EQ(transport.lines, std::vector<std::string>{"144 slot on"});

  transport.lines.clear();
  check({
      {"return destroyNpc(8)", "true"},
      {"return destroyNpc(8)", "false"},
      {"return destroyNpc(0)", "false"},
  });
  // Only the first destroy raised the event. The second and the player id 0 returned false.
  EXPECT_EQ(trace(), "destroyed,8,false;");
  net.runCommands();
  EXPECT_EQ(transport.lines, std::vector<std::string>{"145 slot off"});
  EXPECT_TRUE(worldtest::manager().getPlayer(0)) << "a player id is left alone";
  EXPECT_EQ(eval("return createNpc(\"Again\", \"pc_hero\")"), "8") << "the freed id comes back";
}

// A call raises its event once its change is made: a raise that finds no
// memory (here for its walk over many handlers, the one block refused) is
// said on the server's error line, and the call returns as done. The rows
// come within one period: each event's line is its own, none held back by
// another's.
TEST_F(NpcApiTest, ACallWhoseChangeIsMadeReturnsDoneWhenItsEventCannotBeRaised) {
  // failAbove(32000) refuses any single allocation over 32000 bytes. The handler walk's copy of
  // 4000 handlers takes 64000 bytes, so that copy is the one refused. Handlers pile up across
  // rows, but each row's event has its own.
  failing_natives::registerAll(host->vm);
  worldServices().log = log.get();
  resetAfterChangeReports();
  joinSpawned(0);
  eval("::A <- class extends NpcAction {}");
  constexpr int kHandlers = 4000;  // the walk's copy of them takes 64000 bytes
  struct Row {
    const char* event;
    const char* setup;  // sets ::id
    const char* call;
    const char* result;
    const char* made;  // true when the change is made
  } rows[] = {
      {"onNpcCreated", "::id <- 8", "createNpc(\"Ann\")", "8", "isNpc(8) && getPlayerName(8) == \"Ann\""},
      {"onNpcDestroyed", "::id <- createNpc(\"Bob\")", "destroyNpc(::id)", "true", "!isNpc(::id)"},
      {"onPlayerChangeMana", "::id <- createNpc(\"Cid\")", "setPlayerMana(::id, 7)", "null",
       "getPlayerMana(::id) == 7"},
      {"onPlayerChangeColor", "::id <- createNpc(\"Dan\")", "setPlayerColor(::id, 1, 2, 3)", "null",
       "getPlayerColor(::id).b == 3"},
      {"onNpcActionFinished", "::id <- createNpc(\"Eve\"); pushNpcAction(::id, A())", "clearNpcActions(::id)", "null",
       "isNpcActionFinished(::id, 0) && getNpcActionsCount(::id) == 1"},
  };
  for (const Row& r : rows) {
    eval(r.setup);
    eval("for (local i = 0; i < " + std::to_string(kHandlers) + "; ++i) addEventHandler(\"" + r.event +
         "\", @(...) ::record(\"ran\"))");
    trace();
    console.str("");
    // The call runs in a try so that a thrown error shows up as the result.
    // failing_allocations::disarm() below disarms from C++ as well.
    const std::string result = eval(std::string("failAbove(32000); local r; try { r = ") + r.call +
                                    " } catch (e) { r = e } disarm(); return r");
    failing_allocations::disarm();
    EXPECT_EQ(result, r.result) << r.call;
    EXPECT_EQ(eval(std::string("return ") + r.made), "true") << r.call;
    // No handler ran, because the walk over them could not start.
    EXPECT_EQ(trace(), "") << r.call;
    EXPECT_NE(console.str().find(std::string("[error] Raising ") + r.event +
                                 " failed (not enough memory); the change it follows stands"),
              std::string::npos)
        << console.str();
  }
  // The announcements went out all the same.
  net.runCommands();
  const auto sent = [&](const char* id) {
    return std::count_if(transport.lines.begin(), transport.lines.end(),
                         [id](const std::string& line) { return line.starts_with(id); });
  };
  // All five creates and the one destroy were announced despite their failed events.
  EXPECT_EQ(sent("144 "), 5);
  EXPECT_EQ(sent("145 "), 1);
}

// Wherever memory runs out, createNpc and destroyNpc either fail with the
// characters as they were or are done, the script knowing the outcome.
TEST_F(NpcApiTest, CreateAndDestroyAreWholeOrNothingWhereverMemoryRunsOut) {
  // Same all-or-nothing checks as for ground items, with characters.npcs.size() as the count. The
  // handlers make each attempt raise its event too.
  failing_natives::registerAll(host->vm);
  worldServices().log = log.get();
  joinSpawned(0);
  eval("addEventHandler(\"onNpcCreated\", @(id) ::record(id));"
       "addEventHandler(\"onNpcDestroyed\", @(id) ::record(id))");
  CharacterManager& characters = worldtest::manager();
  const auto attempt = [this](const std::string& call, long n) {
    return failing_natives::callFailingAfter([this](const std::string& code) { return eval(code); }, call, n);
  };
  bool ranThrough = false;
  for (long n = 0; !ranThrough && n < 1000; ++n) {
    const size_t before = characters.npcs.size();
    const std::string id = attempt("createNpc(\"Ann\")", n);
    ranThrough = !failing_allocations::failed();
    if (id == "not enough memory") {
      EXPECT_EQ(characters.npcs.size(), before) << n;
      continue;
    }
    ASSERT_EQ(eval("return isNpc(" + id + ") && getPlayerName(" + id + ") == \"Ann\""), "true") << n << " " << id;
    EXPECT_EQ(characters.npcs.size(), before + 1) << n;
    // Each success is removed so that the next attempt again creates from the same state.
    EXPECT_EQ(eval("return destroyNpc(" + id + ")"), "true");
  }
  EXPECT_TRUE(ranThrough);
  ranThrough = false;
  for (long n = 0; !ranThrough && n < 1000; ++n) {
    const std::string id = eval("return createNpc(\"Bob\")");
    const size_t before = characters.npcs.size();
    const std::string destroyed = attempt("destroyNpc(" + id + ")", n);
    ranThrough = !failing_allocations::failed();
    if (destroyed == "not enough memory") {
      EXPECT_EQ(characters.npcs.size(), before) << n;
      // A destroy that failed for memory left the NPC, so it is destroyed here without failure
      // armed.
      EXPECT_EQ(eval("return destroyNpc(" + id + ")"), "true") << n;
      continue;
    }
    EXPECT_EQ(destroyed, "true") << n;
    EXPECT_EQ(eval("return isNpc(" + id + ")"), "false") << n;
    EXPECT_EQ(characters.npcs.size(), before - 1) << n;
  }
  EXPECT_TRUE(ranThrough);
  // This drops the ids that the handlers recorded during the loops.
  trace();
}

// Id 99 is no NPC. pushNpcAction checks the instance before the id, so a non-action instance or a
// bare NpcAction is an error, while an A() for an unknown id returns -1. Functions that return
// nothing just do nothing on an unknown id.
TEST_F(NpcApiTest, FunctionsOnUnknownIdsAndWrongArguments) {
  joinSpawned(0);
  eval("::A <- class extends NpcAction {}");
  eval("addEventHandler(\"onNpcCreated\", @(id) ::record(\"created\", id))");
  check({
      {"return createNpc(\"a\", \"b\", \"c\")", "error: wrong number of parameters"},
      {"return createNpc(\"a\", \"NO_SUCH_INSTANCE\")", "-1"},
      {"return isNpc(0) + \",\" + isNpc(8) + \",\" + isNpc(-1)", "false,false,false"},
      {"return pushNpcAction(99, (class {})())", "error: Given instance must inherit from NpcAction!"},
      {"return pushNpcAction(99, {})", "error: parameter 2 has an invalid type 'table' ; expected: 'instance'"},
      {"return pushNpcAction(99, NpcAction())", "error: Given instance must inherit from NpcAction!"},
      {"return pushNpcAction(99, A())", "-1"},
      {"return getNpcHostPlayer(99) + \",\" + setNpcHostPlayer(99, 0)", "-1,false"},
      {"return getNpcAction(99, 0) + \",\" + getNpcActions(99) + \",\" + getNpcActionsCount(99)", "null,null,-1"},
      {"return getNpcLastActionId(99) + \",\" + isNpcActionFinished(99, -5)", "-1,false"},
      {"clearNpcActions(99); npcAttackMelee(99, 0, 1, 2); npcUseClosestMob(99, \"BENCH\", 1); return 1", "1"},
  });
  EXPECT_EQ(trace(), "") << "nothing was created";
}

// Statuses after the flush: the two sent actions are "waiting" and the one pushed after it is
// "pending". Indexes past the queue or below 0 give null.
TEST_F(NpcApiTest, QueueStatusesAndClearing) {
  eval("::A <- class extends NpcAction {}");
  eval("addEventHandler(\"onNpcActionFinished\", @(...) ::record.acall([this].extend(vargv)))");
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  check({
      {"return getNpcActions(8).len() + \",\" + getNpcLastActionId(8)", "0,-1"},
      {"return pushNpcAction(8, A()) + \",\" + pushNpcAction(8, A())", "0,1"},
  });
  npc(8)->actions.flush();  // the first two are sent
  const std::string describe = "local a = getNpcAction(8, %); return a ? a.type + \" \" + a.id + \" \" + a.status : a";
  // Puts `index` in place of the % in `describe` and runs it.
  auto at = [&](long long index) {
    std::string code = describe;
    code.replace(code.find('%'), 1, std::to_string(index));
    return eval(code);
  };
  EXPECT_EQ(eval("return pushNpcAction(8, A())"), "2");
  EXPECT_EQ(at(0), "24 0 waiting");
  EXPECT_EQ(at(1), "24 1 waiting");
  EXPECT_EQ(at(2), "24 2 pending");
  EXPECT_EQ(at(3), "null");
  EXPECT_EQ(at(-1), "null");
  EXPECT_EQ(at(4294967296LL), "null");  // the index is not cut to 32 bits
  EXPECT_EQ(at(-4294967296LL), "null");
  check({
      {"local s = \"\"; foreach (a in getNpcActions(8)) s += a.id + a.status + \" \"; return s",
       "0waiting 1waiting 2pending "},
      {"return getNpcActionsCount(8) + \",\" + getNpcLastActionId(8)", "3,2"},
      {"return isNpcActionFinished(8, 0) + \",\" + isNpcActionFinished(8, -1) + \",\" + isNpcActionFinished(8, -2)",
       "false,false,true"},
  });
  // Clearing fails every action (sent ones first), then queues a clear.
  eval("clearNpcActions(8)");
  // Each cleared action's handler got (npc id, type, action id, false), in order 0, 1, 2.
  // Afterwards the queue holds one pending action of type 0 with the next id, 3.
  EXPECT_EQ(trace(), "8,24,0,false;8,24,1,false;8,24,2,false;");
  EXPECT_EQ(at(0), "0 3 pending");
  check({{"return isNpcActionFinished(8, 2) + \",\" + getNpcActionsCount(8)", "true,1"}});
}

// Done (type 24) has onFinished(npcId, success). OneParam (25) has one parameter too few, so it is
// logged and not called. Late (26) has a null onFinished at push time.
TEST_F(NpcApiTest, ScriptActionsFinishThroughTheirHostsReport) {
  auto player = joinSpawned(1);
  eval("::Done <- class extends NpcAction { function onFinished(npcId, success) { ::record(\"done\", npcId, success) } }");
  eval("::OneParam <- class extends NpcAction { function onFinished(npcId) { ::record(\"one\", npcId) } }");
  eval("::Late <- class extends NpcAction { onFinished = null }");
  eval("addEventHandler(\"onNpcActionFinished\", @(...) ::record.acall([this, \"event\"].extend(vargv)))");
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  npc(8)->spawned = true;
  check({
      {"return setNpcHostPlayer(8, 1) + \",\" + getNpcHostPlayer(8)", "true,1"},
      {"::late <- Late(); return pushNpcAction(8, Done()) + \",\" + pushNpcAction(8, OneParam()) + \",\" + "
       "pushNpcAction(8, ::late)",
       "0,1,2"},
  });
  // A method given after the push is not the action's.
  eval("::late.onFinished = @(n, s) ::record(\"late\")");
  npc(8)->actions.flush();
  // A report from the host, as slot 1 would send it: NPC 8 finished actions 0 and 1 with success
  // 1, and action 2 with 0.
  PacketNPCStateClient report;
  report.entries.emplace_back();
  report.entries[0].npcId = 8;
  report.entries[0].flags = PacketNPCStateClient::Entry::kFinishedActions;
  report.entries[0].finished = {{0, 1}, {1, 1}, {2, 0}};
  NetPacketContext context{PacketNPCStateClient::id, nettest::slotAddress(1), 0};
  handleNpcState(report, context);
  // Done's method runs before the event for action 0. The event then runs for all three, carrying
  // each one's type and success.
  EXPECT_EQ(trace(), "done,8,true;event,8,24,0,true;event,8,25,1,true;event,8,26,2,false;");
  EXPECT_NE(console.str().find("onFinished has the wrong number of parameters; not called"), std::string::npos) << console.str();
  (void)player;
}

// Slot 2 is joined but not spawned. The handler records (npc id, new host, old host).
TEST_F(NpcApiTest, HostChoiceByScript) {
  auto player = joinSpawned(1);
  joinSpawned(2)->spawned = false;
  eval("addEventHandler(\"onNpcChangeHostPlayer\", @(...) ::record.acall([this].extend(vargv)))");
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  check({{"return setNpcHostPlayer(8, 1)", "false"}});  // not spawned yet
  npc(8)->spawned = true;
  // -1 clears the host. An unspawned player is accepted with true but sets no host. Only the
  // change to player 1 raises the event, once, as 8,1,-1.
  check({
      {"return setNpcHostPlayer(8, -1) + \",\" + getNpcHostPlayer(8)", "true,-1"},
      {"return setNpcHostPlayer(8, 2) + \",\" + getNpcHostPlayer(8)", "true,-1"},  // an unspawned player
      {"return setNpcHostPlayer(8, 1) + \",\" + getNpcHostPlayer(8)", "true,1"},
  });
  EXPECT_EQ(trace(), "8,1,-1;");
  EXPECT_EQ(npc(8)->hostSetByScript, 1);
  // This sends the change out, then clears the record, so only what a repeated call sends is seen.
  net.runCommands();
  transport.sent.clear();
  check({{"return setNpcHostPlayer(8, 1)", "true"}});
  net.runCommands();
  EXPECT_TRUE(transport.sent.empty()) << "the host already had it";
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(npc(8)->hostSetByScript, 1);
  // An NPC id returns true but is not taken as a host. It clears hostSetByScript and leaves the
  // current host at 1.
  check({{"return setNpcHostPlayer(8, 8)", "true"}});  // an NPC id does not count
  EXPECT_EQ(npc(8)->hostSetByScript, 0);
  EXPECT_EQ(eval("return getNpcHostPlayer(8)"), "1") << "the host stays until the automatic choice";
  (void)player;
}

// Each case's expected last id shows whether it was queued. An unknown target (77) queues nothing,
// so ids 0 to 4 go to the other five.
TEST_F(NpcApiTest, NpcOnlyActionsNeedTheNpcTheTargetAndLife) {
  joinSpawned(0);
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  struct Case {
    std::string call;
    int32_t lastId;  // getNpcLastActionId afterwards
  } cases[] = {
      {"npcAttackMelee(8, 77, 1, 2, true)", -1},  // unknown target
      {"npcAttackMelee(8, 0, 1, 2, true)", 0},
      {"npcAttackMelee(8, 0, 3, 4, true, 5)", 1},  // the flag is read only as the last argument
      {"npcAttackRanged(8, 0)", 2},
      {"npcSpellCast(8, 8, true)", 3},  // the NPC itself is a target too
      {"npcUseClosestMob(8, \"BENCH\", 300)", 4},
  };
  for (const Case& c : cases) {
    eval(c.call);
    EXPECT_EQ(eval("return getNpcLastActionId(8)"), std::to_string(c.lastId)) << c.call;
  }
  const auto& queued = npc(8)->actions.waiting;
  ASSERT_EQ(queued.size(), 5u);
  auto melee = [&](size_t i) { return static_cast<const NPCAttackMeleeAction&>(*queued[i].action); };
  EXPECT_EQ(queued[0].action->getType(), kNpcAttackMelee);
  // The fields are (attackKind, targetId, attackValue, flag): npcAttackMelee(8, 0, 1, 2, true)
  // stores kind 1, target 0, value 2, flag 1.
  EXPECT_EQ(std::vector<int32_t>({melee(0).attackKind, melee(0).targetId, melee(0).attackValue, melee(0).flag}),
            std::vector<int32_t>({1, 0, 2, 1}));
  EXPECT_EQ(melee(1).flag, 0);
  EXPECT_EQ(queued[2].action->getType(), kNpcAttackRanged);
  EXPECT_EQ(static_cast<const NPCSpellCastAction&>(*queued[3].action).flag, 1);
  const auto& mob = static_cast<const NPCUseMobAction&>(*queued[4].action);
  EXPECT_EQ(mob.mobName, "BENCH");
  // The mob state keeps only the low 8 bits of 300.
  EXPECT_EQ(mob.state, 300 & 0xFF);

  // A dead NPC is given none of these, but script actions still queue.
  npc(8)->attributes.health = 0;
  eval("::A <- class extends NpcAction {}");
  eval("npcAttackMelee(8, 0, 1, 2)");
  check({{"return getNpcLastActionId(8) + \",\" + pushNpcAction(8, A())", "4,5"}});
}

// In each entry, 0x19 is type 25 and the next bytes give the data length (0x00 0x02 for two
// bytes). The data follows: writeUInt8(0xAB) then writeBool(true) gives 0xAB and a padded 0x80.
TEST_F(NpcApiTest, ScriptActionsAreWrittenAsTypeLengthAndTheirPaddedBits) {
  eval("::First <- class extends NpcAction {}");  // type 24: no onSerialize
  eval("::Action <- class extends NpcAction { constructor(f) { base.constructor(); write = f }"
       " write = null; function onSerialize(packet) { write(packet) } }");  // type 25
  eval("::OneWrong <- class extends NpcAction { function onSerialize() {} }");  // type 26
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  // 16384 four-byte writes make 65536 bytes, one past what the length can hold.
  const std::string longBody = "for (local i = 0; i < 16384; ++i) p.writeUInt32(i); ";
  struct Case {
    std::string action;
    Bytes entry;
    std::string logged;  // "" for nothing
  } cases[] = {
      {"Action(@(p) p.writeUInt8(0xAB) || p.writeBool(true))", {0x19, 0x00, 0x00, 0x02, 0xAB, 0x80}, ""},
      {"Action(@(p) null)", {0x19, 0x00, 0x00, 0x00}, ""},
      {"Action(@(p) p.writeBool(true) || p.writeUInt8(1) || p.writeUInt16(2))",
       {0x19, 0x00, 0x00, 0x04, 0x80, 0x80, 0x01, 0x00}, ""},
      // What was written before an error is what goes out.
      {"Action(function(p) { p.writeUInt8(7); throw \"broken\" })", {0x19, 0x00, 0x00, 0x01, 0x07}, "broken"},
      {"First()", {0x18, 0x00, 0x00, 0x00}, "NpcAction of type 24 has no onSerialize; sent without data"},
      {"OneWrong()", {0x1A, 0x00, 0x00, 0x00},
       "NpcAction of type 26: onSerialize has the wrong number of parameters; not called"},
      // 65535 bytes still fit the length; one more does not.
      {"Action(function(p) { " + longBody + "p.reset(); for (local i = 0; i < 65535; ++i) p.writeUInt8(i) })", {}, ""},
      {"Action(function(p) { " + longBody + "})", {0x19, 0x00, 0x00, 0x00},
       "NpcAction of type 25: onSerialize wrote more than 65535 bytes; sent without data"},
  };
  for (const Case& c : cases) {
    console.str("");
    ASSERT_NE(eval("return pushNpcAction(8, " + c.action + ")"), "-1") << c.action;
    const auto& action = *npc(8)->actions.waiting.back().action;
    const Bytes entry = written(action);
    if (c.entry.empty()) {
      // After reset, only the 65535 single bytes remain: the length reads 0xFF 0xFF and the last
      // byte is 65534's low byte.
      ASSERT_EQ(entry.size(), 4u + 65535u) << c.action;
      EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 4), (Bytes{0x19, 0x00, 0xFF, 0xFF})) << c.action;
      EXPECT_EQ(entry.back(), 65534 & 0xFF) << c.action;
    } else {
      EXPECT_EQ(entry, c.entry) << c.action;
    }
    const std::string out = console.str();
    if (c.logged.empty()) {
      EXPECT_EQ(out, "") << c.action;
    } else {
      EXPECT_NE(out.find(c.logged), std::string::npos) << c.action << "\n" << out;
    }
  }
  // A problem is logged once per action, though the action is written again
  // for every player who newly sees the NPC.
  console.str("");
  // The action from the over-long case is written again, and its log line does not repeat.
  written(*npc(8)->actions.waiting.back().action);
  EXPECT_EQ(console.str(), "");
}

// The handler keeps its packet argument. After the call, the kept Packet still exists, but any
// write through it is an error.
TEST_F(NpcApiTest, ThePacketOfOnSerializeIsLentForThatCallOnly) {
  eval("::kept <- null; ::A <- class extends NpcAction { function onSerialize(p) { ::kept = p; p.writeUInt8(5) } }");
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  eval("pushNpcAction(8, A())");
  EXPECT_EQ(written(*npc(8)->actions.waiting.front().action), (Bytes{0x18, 0x00, 0x00, 0x01, 0x05}));
  EXPECT_EQ(eval("return typeof ::kept"), "Packet");
  EXPECT_EQ(eval("::kept.writeUInt8(1)"),
            "error: Packet is no longer valid: it was lent to scripts for one call only");
}

// The action is built and pushed inside a coroutine. It is serialized later, from C++, after the
// coroutine has returned, and still writes its stored 9.
TEST_F(NpcApiTest, AnActionPushedFromACoroutineOutlivesIt) {
  eval("::A <- class extends NpcAction { n = 0; constructor(x) { base.constructor(); n = x }"
       " function onSerialize(p) { p.writeUInt8(n) } }");
  ASSERT_EQ(eval("return createNpc(\"Npc\")"), "8");
  // The results come back on the coroutine; what the action holds is kept
  // on the host's VM.
  EXPECT_EQ(eval("local t = newthread(function() { local id = pushNpcAction(8, A(9)); ::ln <- getNpcActions(8).len();"
                 " return id }); return t.call() + \",\" + ::ln"),
            "0,1");
  EXPECT_EQ(written(*npc(8)->actions.waiting.front().action), (Bytes{0x18, 0x00, 0x00, 0x01, 0x09}));
}

}  // namespace

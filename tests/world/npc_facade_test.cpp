// The NPC facade: which operations queue which action (and refuse on a dead
// NPC), which change the server's record at once, the failed actions of
// clearing, dying and switching instance, and the host it reports.
#include "world/npc_facade.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <functional>

#include "../world/world_test_fixture.h"
#include "foundation/logger.h"
#include "network/packets/npc_packets.h"
#include "world/faceani_registry.h"
#include "world/npc_hosts.h"

using namespace worldtest;
using Lines = std::vector<std::string>;

namespace {

// SetUp loads a one-entry face-animation registry and installs it in the world services, so
// face-animation names resolve. It also builds a sword with index 40, creates the NPC, and joins
// player 1 to serve as a target.
class NpcFacadeTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    TiXmlDocument doc;
    doc.Parse("<faceani><ani name=\"S_ANGRY\" layer=\"1\"/></faceani>");
    ASSERT_TRUE(faceAnis.load(doc));
    // The world services hold only the address, so the registry is a fixture member that lives as
    // long as the test.
    worldServices().faceAnis = &faceAnis;
    sword.index = 40;
    sword.name = "ITMW_SWORD";
    sword.mainflag = 2;
    npc = manager().createNpc(hero);
    target = join(1, "Target");
  }

  // Every operation under test goes through the NPC's SDK facade, not through RemoteNPC directly.
  jvx::IRemoteNPC& facade() { return npc->facade; }

  // The waiting actions as the host would receive them.
  std::vector<PacketNPCActions::Action> waiting() {
    PacketNPCActions packet;
    // The actions are serialized into one packet and decoded back, so comparisons see the decoded
    // fields rather than the action objects.
    for (const auto& h : npc->actions.waiting) h.action->serialize(packet);
    std::vector<PacketNPCActions::Action> out;
    EXPECT_TRUE(packet.decodeActions(out));
    return out;
  }
  // The recorder's text for a finished action of this NPC. The trailing 0 is the success flag,
  // since every finish these tests trigger is a failed one.
  std::string finished(int32_t type, int32_t id) const {
    return "onNpcActionFinished(" + std::to_string(npc->id) + "," + std::to_string(type) + "," + std::to_string(id) +
           ",0)";
  }

  Logger log{"", std::cout, false};
  // Declared after log, so the registry receives a logger that has already been constructed.
  FaceAniRegistry faceAnis{&log};
  jvx::DaedalusItem sword;
  std::shared_ptr<RemoteNPC> npc;
  std::shared_ptr<RemotePlayer> target;
};

// Each operation on a living NPC (health 40) must leave exactly one waiting action whose decoded
// fields match the case. Item operations carry the sword's index 40, targeted ones the target's id
// 1 from join(1, ...), and an equip with hand 255 passes that value through. Called again at
// health 0, the same operation must queue nothing.
TEST_F(NpcFacadeTest, EachActionOperationQueuesItsAction) {
  using A = PacketNPCActions::Action;
  auto action = [](uint16_t type, std::function<void(A&)> fill = nullptr) {
    A a;
    a.type = type;
    if (fill) fill(a);
    return a;
  };
  struct Case {
    const char* name;
    std::function<bool(jvx::IRemoteNPC&)> call;  // false: returned false
    A expected;
  };
  // The target's SDK interface, the form in which the facade's targeted operations take it.
  jvx::INPC* t = target->getSdkInterface();
  const std::vector<Case> cases = {
      {"setWeaponMode", [](auto& f) { f.setWeaponMode(3); return true; }, action(kNpcWeaponMode, [](A& a) { a.byte = 3; })},
      {"playAni", [](auto& f) { f.playAni(7); return true; }, action(kNpcPlayAni, [](A& a) { a.id = 7; })},
      {"stopAni", [](auto& f) { f.stopAni(-1); return true; }, action(kNpcStopAni)},
      {"fadeOutAni", [](auto& f) { f.fadeOutAni(2); return true; }, action(kNpcFadeOutAni, [](A& a) { a.id = 2; })},
      {"useItem", [&](auto& f) { f.useItem(&sword); return true; }, action(kNpcUseItem, [](A& a) { a.id = 40; })},
      {"useItemToState", [&](auto& f) { f.useItemToState(&sword, 2); return true; },
       action(kNpcUseItemToState, [](A& a) { a.id = 40; a.byte = 2; })},
      {"equipItem without a hand", [&](auto& f) { f.equipItem(&sword, static_cast<uint8_t>(-1)); return true; },
       action(kNpcEquipItem, [](A& a) { a.id = 40; a.byte = 255; })},
      {"unequipItem", [&](auto& f) { f.unequipItem(&sword); return true; }, action(kNpcUnequipItem, [](A& a) { a.id = 40; })},
      {"applyOverlay", [](auto& f) { return f.applyOverlay(4); }, action(kNpcApplyOverlay, [](A& a) { a.byte = 4; })},
      {"removeOverlay", [](auto& f) { return f.removeOverlay(4); }, action(kNpcRemoveOverlay, [](A& a) { a.byte = 4; })},
      {"drawWeapon", [](auto& f) { f.drawWeapon(1); return true; }, action(kNpcDrawWeapon, [](A& a) { a.byte = 1; })},
      {"removeWeapon", [](auto& f) { f.removeWeapon(); return true; }, action(kNpcRemoveWeapon)},
      {"readySpell", [](auto& f) { f.readySpell(2, 30); return true; },
       action(kNpcReadySpell, [](A& a) { a.byte = 2; a.value = 30; })},
      {"unreadySpell", [](auto& f) { f.unreadySpell(); return true; }, action(kNpcUnreadySpell)},
      {"attackMelee", [&](auto& f) { f.attackMelee(t, 1, 5, true); return true; },
       action(kNpcAttackMelee, [](A& a) { a.byte = 1; a.id = 1; a.secondByte = 5; a.flag = true; })},
      {"attackRanged", [&](auto& f) { f.attackRanged(t, false); return true; },
       action(kNpcAttackRanged, [](A& a) { a.id = 1; })},
      {"spellCast", [&](auto& f) { f.spellCast(t, true); return true; },
       action(kNpcSpellCast, [](A& a) { a.id = 1; a.flag = true; })},
      {"useClosestMob", [](auto& f) { f.useClosestMob("BENCH", 1); return true; },
       action(kNpcUseMob, [](A& a) { a.scheme = "BENCH"; a.byte = 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first means waiting() holds only this case's action.
    npc->actions.clear();
    npc->attributes.health = 40;
    EXPECT_TRUE(c.call(facade()));
    EXPECT_EQ(waiting(), std::vector<A>{c.expected});
    // Dead: nothing is queued (and the overlay operations say so).
    npc->actions.clear();
    npc->attributes.health = 0;
    const bool accepted = c.call(facade());
    if (c.expected.type == kNpcApplyOverlay || c.expected.type == kNpcRemoveOverlay) {
      EXPECT_FALSE(accepted);
    }
    EXPECT_TRUE(npc->actions.waiting.empty());
  }
  // Health is restored, so an empty queue below can only come from the null target and not from
  // death.
  npc->attributes.health = 40;
  facade().attackMelee(nullptr, 1, 1, false);
  facade().attackRanged(nullptr, false);
  facade().spellCast(nullptr, false);
  EXPECT_TRUE(npc->actions.waiting.empty()) << "no target, no action";
  EXPECT_EQ(npc->weaponMode, 0) << "the weapon mode waits for the host";
}

// playAni (id 0) is pending and removeWeapon (id 1) is waiting. Clearing, even at health 0, fails
// both oldest first, then queues a clear-queue action that takes the next id, 2, so ids keep
// counting rather than restart.
TEST_F(NpcFacadeTest, ClearActionsFailsTheQueueEvenWhenDeadAndIdsGoOn) {
  facade().playAni(1);
  npc->actions.flush();
  facade().removeWeapon();
  npc->attributes.health = 0;
  facade().clearActions();
  EXPECT_EQ(events.seen, (Lines{finished(kNpcPlayAni, 0), finished(kNpcRemoveWeapon, 1)}));
  ASSERT_EQ(npc->actions.waiting.size(), 1u);
  EXPECT_EQ(npc->actions.waiting.front().action->getType(), kNpcClearQueue);
  EXPECT_EQ(npc->actions.waiting.front().id.value(), 2);
  EXPECT_TRUE(npc->actions.pending.empty());
  EXPECT_TRUE(npc->actions.isFinished(NpcActionId(1)));
}

// Health dropping to 0 raises, in order, the change from 40 to 0, the death, and the failure of
// the queued playAni, and it empties the queue. A later setHealth(30) leaves health at 0, and only
// respawn() restores it to maxHealth.
TEST_F(NpcFacadeTest, HealthZeroFailsTheQueueAndADeadNpcStaysDead) {
  facade().playAni(1);
  facade().setHealth(0);
  EXPECT_EQ(events.seen, (Lines{"onPlayerChangeHealth(" + std::to_string(npc->id) + ",40,0)",
                                "onPlayerDead(" + std::to_string(npc->id) + ",-1)", finished(kNpcPlayAni, 0)}));
  EXPECT_TRUE(npc->actions.waiting.empty());
  facade().setHealth(30);
  EXPECT_EQ(npc->attributes.health, 0) << "only a respawn brings it back";
  facade().respawn();
  EXPECT_EQ(npc->attributes.health, npc->attributes.maxHealth);
}

// An unknown name queues and records nothing. A known name is recorded at once, keyed by its layer
// (1, from the fixture's XML) with the registry index as value, and a play action is queued.
// Stopping removes the entry and queues a stop that carries the same index.
TEST_F(NpcFacadeTest, FaceAnimationsChangeAtOnceAndUnknownNamesDoNothing) {
  facade().playFaceAni("S_NOSUCH");
  EXPECT_TRUE(npc->actions.waiting.empty());
  EXPECT_TRUE(npc->faceAnis.empty());
  facade().playFaceAni("S_ANGRY");
  const int32_t id = faceAnis.indexOf("S_ANGRY");
  EXPECT_EQ(npc->faceAnis, (std::map<int32_t, uint8_t>{{1, static_cast<uint8_t>(id)}}));
  facade().stopFaceAni("S_ANGRY");
  EXPECT_TRUE(npc->faceAnis.empty());
  const auto queued = waiting();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].type, kNpcPlayFaceAni);
  EXPECT_EQ(queued[1].type, kNpcStopFaceAni);
  EXPECT_EQ(queued[1].byte, id);
}

// Mana changes on the server at once and sets the mana bit in the change mask. Negative mana or
// max health is ignored, leaving 5 and 40. Setting the mage talent to 4 also sets magicLevel to 4.
// Focus and context read -1, kind reads 1, and a 33-character name is refused while a short one is
// accepted.
TEST_F(NpcFacadeTest, ValuesThatChangeAtOnceAndTheirMarks) {
  facade().setMana(5);
  EXPECT_EQ(npc->attributes.mana, 5) << "an NPC's mana changes on the server at once";
  EXPECT_NE(npc->sync.changeMask & (1u << NPCRemoteSync::kManaBit), 0u);
  facade().setMana(-1);
  EXPECT_EQ(npc->attributes.mana, 5);
  facade().setMaxHealth(-3);
  EXPECT_EQ(npc->attributes.maxHealth, 40);
  facade().setTalent(TALENT_MAGE, 4);
  EXPECT_EQ(npc->attributes.talents[TALENT_MAGE], 4);
  EXPECT_EQ(npc->attributes.magicLevel, 4);
  facade().setTalent(22, 1);
  facade().setSkillWeapon(4, 1);
  EXPECT_EQ(facade().getFocus(), -1);
  EXPECT_EQ(facade().getContext(0), -1);
  EXPECT_EQ(facade().kind(), 1);
  EXPECT_EQ(facade().getInstance(), "PC_HERO");
  EXPECT_FALSE(facade().setName(std::string(33, 'n')));
  EXPECT_TRUE(facade().setName("Wolf"));
  EXPECT_EQ(facade().getName(), "Wolf");
}

// An unknown instance and a 33-character one both leave the queued playAni in place. Only an
// instance added to the registry fails the queue, becomes the new instance and sets the
// instance-changed bit.
TEST_F(NpcFacadeTest, SetInstanceFailsTheQueueOnlyForAKnownInstance) {
  jvx::DaedalusNPC wolf;
  wolf.name = "WOLF";
  DaedalusRegistry::addNpc(wolf);
  facade().playAni(1);
  facade().setInstance("NOSUCH");
  facade().setInstance(std::string(33, 'W'));
  EXPECT_EQ(npc->actions.waiting.size(), 1u);
  facade().setInstance("WOLF");
  EXPECT_EQ(facade().getInstance(), "WOLF");
  EXPECT_EQ(events.seen, Lines{finished(kNpcPlayAni, 0)});
  EXPECT_NE(npc->sync.changeMask & NPCRemoteSync::kInstanceChanged, 0u);
}

TEST_F(NpcFacadeTest, TheHostPlayerIsGoneAsSoonAsThePlayerIs) {
  EXPECT_EQ(facade().getHostPlayer(), nullptr);
  // Removing the player from the manager is enough for getHostPlayer() to report nullptr; no host
  // reassignment is needed.
  setNpcHost(NpcHostTimeouts{}, 1000, net, manager(), *npc, target);
  EXPECT_EQ(facade().getHostPlayer(), target->getSdkInterface());
  manager().remove(target->id);
  EXPECT_EQ(facade().getHostPlayer(), nullptr);
}

TEST_F(NpcFacadeTest, TheCharacterHandsOutThisFacade) {
  jvx::INPC* generic = npc->getSdkInterface();
  // The generic interface the character hands out is this same facade, reporting the NPC's id.
  ASSERT_NE(dynamic_cast<jvx::IRemoteNPC*>(generic), nullptr);
  EXPECT_EQ(generic->getId(), npc->id);
}

}  // namespace

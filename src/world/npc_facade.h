/*
 * Declares the facade through which IRemoteNPC calls reach one RemoteNPC. Reads come straight from
 * the NPC. Setters for attributes and looks store at once. Host-run operations only queue an
 * action and return without waiting for the host. Several members are fixed stubs: unconscious,
 * focus, context and inventory calls return constants or do nothing.
 */
#pragma once
// The facade of one server-side NPC. The NPC's host runs it, so most
// operations queue an action for the host and the server's record changes
// when the host reports it done; attributes and looks change at once and
// are marked for the viewers' next state update. A dead NPC refuses every
// action but clearing the queue. Lives inside its RemoteNPC; main thread only.
#include "sdk/remote_npc_interface.h"

class RemoteNPC;

class NpcFacade final : public jvx::IRemoteNPC {
 public:
  // The facade does not own the NPC; it points back at the RemoteNPC that contains it.
  explicit NpcFacade(RemoteNPC& npc) : owner(&npc) {}
  // Copying is deleted, so each facade stays bound to the one NPC it was built for.
  NpcFacade(const NpcFacade&) = delete;
  NpcFacade& operator=(const NpcFacade&) = delete;

  bool isSpawned() const override;
  bool isDead() const override;
  // Always false; this facade keeps no unconscious state.
  bool isUnconscious() const override { return false; }
  bool isInvisible() const override;
  bool hasCollision() const override;
  // The same fixed kind code for every facade of this class.
  int kind() const override { return 1; }
  int getId() const override;
  // No focus is kept, so this always returns -1.
  int getFocus() const override { return -1; }
  int getRespawnTime() const override;
  const std::string& getName() const override;
  zCOLOR getColor() const override;
  zVEC3 getPosition() const override;
  float getAngle() const override;
  float getFatness() const override;
  const CharacterVisual& getVisual() const override;
  zVEC3 getScale() const override;
  const std::string& getInstance() const override;
  int getMana() const override;
  int getMaxMana() const override;
  int getHealth() const override;
  int getMaxHealth() const override;
  int getStrength() const override;
  int getDexterity() const override;
  int getMagicLevel() const override;
  int getWeaponMode() const override;
  int getWaterLevel() const override;
  // -1 outside 0 to 3 / 0 to 21.
  int getSkillWeapon(int skill) const override;
  int getTalent(int talent) const override;
  const std::string& getWorld() const override;
  int getVirtualWorld() const override;
  // No context is kept: reads give -1, and setContext ignores its arguments.
  int getContext(int) const override { return -1; }
  int getAni() const override;
  // Null for a slot outside 0 to NPC::kSlots - 1, or for an empty slot.
  const jvx::DaedalusItem* getEquippedItem(int slot) const override;
  std::vector<uint8_t> getOverlays() const override;

  void setInvisible(bool invisible) override;
  void setCollision(bool enabled) override;
  void setRespawnTime(int ms) override;
  // Returns false, with nothing changed, when the name is longer than kNameChars.
  bool setName(const std::string& name) override;
  void setColor(zCOLOR color) override;
  void setPosition(const zVEC3& position) override;
  void setAngle(float angle, bool rotation) override;
  void setFatness(float fatness) override;
  void setVisual(const CharacterVisual& visual) override;
  void setScale(const zVEC3& scale) override;
  // Empty or unknown instance names are ignored without any result to the caller.
  void setInstance(const std::string& instance) override;
  void setMana(int mana) override;
  void setMaxMana(int value) override;
  // Has no effect on a dead NPC.
  void setHealth(int health) override;
  void setMaxHealth(int value) override;
  void setStrength(int value) override;
  // Negative values are ignored, as in the other counted attribute setters.
  void setDexterity(int value) override;
  void setMagicLevel(int value) override;
  void setWeaponMode(int mode) override;
  void setSkillWeapon(int skill, int value) override;
  void setTalent(int talent, int value) override;
  void setWorld(const std::string& world, const std::string& startPoint) override;
  void setVirtualWorld(int virtualWorld) override;
  void setContext(int, int) override {}
  void spawn() override;
  void unspawn() override;
  void respawn() override;
  void playAni(int aniId) override;
  void stopAni(int aniId) override;
  void fadeOutAni(int aniId) override;
  void playFaceAni(const std::string& name) override;
  void stopFaceAni(const std::string& name) override;
  void useItem(const jvx::DaedalusItem* item) override;
  void useItemToState(const jvx::DaedalusItem* item, int state) override;
  void equipItem(const jvx::DaedalusItem* item, uint8_t hand) override;
  void unequipItem(const jvx::DaedalusItem* item) override;
  // True when the action was queued, false when the NPC is dead.
  bool applyOverlay(int overlayId) override;
  bool removeOverlay(int overlayId) override;
  void drawWeapon(int weaponMode) override;
  void removeWeapon() override;
  void readySpell(int slot, int value) override;
  void unreadySpell() override;
  // Inventory calls do nothing on this facade.
  void giveItem(const jvx::DaedalusItem*, int) override {}
  void removeItem(const jvx::DaedalusItem*, int) override {}

  // Null when no host is running the NPC.
  jvx::INPC* getHostPlayer() const override;
  // Allowed on a dead NPC, unlike the other queued operations.
  void clearActions() override;
  void attackMelee(jvx::INPC* target, int attackKind, uint8_t attackValue, bool flag) override;
  void attackRanged(jvx::INPC* target, bool flag) override;
  void spellCast(jvx::INPC* target, bool flag) override;
  // The scheme is taken by value and moved into the queued action.
  void useClosestMob(std::string scheme, int targetState) override;

 private:
  RemoteNPC* owner;  // the NPC this facade is part of
};

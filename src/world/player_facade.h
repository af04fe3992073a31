#pragma once
// The facade of one connected player. The player's own client owns most of its
// state: for many changes the server only sends the client a command
// (kScriptChannel with a command subtype) and learns the outcome from the
// client's later reports. Values the server must know at once (maxima,
// attributes, skills, talents, looks, instance, world, position, angle) are
// stored first, marked for the other players' next state update, then
// commanded. Lives inside its RemotePlayer; main thread only.
#include "sdk/player_interface.h"

class RemotePlayer;

class PlayerFacade final : public jvx::IPlayer {
 public:
  explicit PlayerFacade(RemotePlayer& player) : player_(&player) {}
  PlayerFacade(const PlayerFacade&) = delete;
  PlayerFacade& operator=(const PlayerFacade&) = delete;

  bool isSpawned() const override;
  bool isDead() const override;
  bool isUnconscious() const override { return false; }
  bool isInvisible() const override;
  bool hasCollision() const override;
  int kind() const override { return 0; }
  int getId() const override;
  int getFocus() const override;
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
  int getContext(int type) const override;
  int getAni() const override;
  const jvx::DaedalusItem* getEquippedItem(int slot) const override;
  std::vector<uint8_t> getOverlays() const override;

  void setInvisible(bool invisible) override;
  void setCollision(bool enabled) override;
  void setRespawnTime(int ms) override;
  bool setName(const std::string& name) override;
  void setColor(zCOLOR color) override;
  void setPosition(const zVEC3& position) override;
  void setAngle(float angle, bool rotation) override;
  void setFatness(float fatness) override;
  void setVisual(const CharacterVisual& visual) override;
  void setScale(const zVEC3& scale) override;
  void setInstance(const std::string& instance) override;
  void setMana(int mana) override;
  void setMaxMana(int value) override;
  void setHealth(int health) override;
  void setMaxHealth(int value) override;
  void setStrength(int value) override;
  void setDexterity(int value) override;
  void setMagicLevel(int value) override;
  void setWeaponMode(int mode) override;
  void setSkillWeapon(int skill, int value) override;
  void setTalent(int talent, int value) override;
  void setWorld(const std::string& world, const std::string& startPoint) override;
  void setVirtualWorld(int virtualWorld) override;
  void setContext(int type, int value) override {}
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
  bool applyOverlay(int overlayId) override;
  bool removeOverlay(int overlayId) override;
  void drawWeapon(int weaponMode) override;
  void removeWeapon() override;
  void readySpell(int slot, int value) override;
  void unreadySpell() override;
  void giveItem(const jvx::DaedalusItem* item, int amount) override;
  void removeItem(const jvx::DaedalusItem* item, int amount) override;

  int getPing() const override;
  zVEC3 getCameraPosition() const override;
  const ClientInfo& getClientInfo() const override;

 private:
  RemotePlayer* player_;  // the owner
};

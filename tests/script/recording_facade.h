#pragma once
// A character facade that answers fixed values and writes down every
// operation called on it as "name(arguments)", and the player and NPC
// records that hand it out instead of their own facade.
#include <sstream>
#include <string>
#include <vector>

#include "sdk/player_interface.h"
#include "world/remote_npc.h"
#include "world/remote_player.h"

class RecordingFacade final : public jvx::IPlayer {
 public:
  explicit RecordingFacade(int kind) : kind_(kind) {}

  mutable std::vector<std::string> calls;
  // Item records the equipment getter answers, by slot.
  const jvx::DaedalusItem* equipped[16] = {};
  std::vector<uint8_t> overlays{0, 1};
  std::string instance = "PC_HERO";
  int aniId = 1;
  ClientInfo clientInfo{"00-11-22-33-44-55", "SERIAL", "UID"};

  std::string joined() const {
    std::string all;
    for (const auto& c : calls) all += (all.empty() ? "" : " ") + c;
    return all;
  }

  bool isSpawned() const override { return log("isSpawned"), true; }
  bool isDead() const override { return log("isDead"), true; }
  bool isUnconscious() const override { return log("isUnconscious"), true; }
  bool isInvisible() const override { return log("isInvisible"), true; }
  bool hasCollision() const override { return log("hasCollision"), false; }
  int kind() const override { return kind_; }
  int getId() const override { return log("getId"), 0; }
  int getFocus() const override { return log("getFocus"), 3; }
  int getRespawnTime() const override { return log("getRespawnTime"), 5000; }
  const std::string& getName() const override { return log("getName"), name_; }
  zCOLOR getColor() const override { return log("getColor"), zCOLOR(10, 20, 30, 40); }
  zVEC3 getPosition() const override { return log("getPosition"), zVEC3(1, 2, 3); }
  float getAngle() const override { return log("getAngle"), 90.5f; }
  float getFatness() const override { return log("getFatness"), 1.5f; }
  const CharacterVisual& getVisual() const override { return log("getVisual"), visual_; }
  zVEC3 getScale() const override { return log("getScale"), zVEC3(2, 3, 4); }
  const std::string& getInstance() const override { return log("getInstance"), instance; }
  int getMana() const override { return log("getMana"), 11; }
  int getMaxMana() const override { return log("getMaxMana"), 12; }
  int getHealth() const override { return log("getHealth"), 13; }
  int getMaxHealth() const override { return log("getMaxHealth"), 14; }
  int getStrength() const override { return log("getStrength"), 15; }
  int getDexterity() const override { return log("getDexterity"), 16; }
  int getMagicLevel() const override { return log("getMagicLevel"), 17; }
  int getWeaponMode() const override { return log("getWeaponMode"), 2; }
  int getWaterLevel() const override { return log("getWaterLevel"), 1; }
  int getSkillWeapon(int skill) const override { return log("getSkillWeapon", skill), 30 + skill; }
  int getTalent(int talent) const override { return log("getTalent", talent), 40 + talent; }
  const std::string& getWorld() const override { return log("getWorld"), world_; }
  int getVirtualWorld() const override { return log("getVirtualWorld"), 5; }
  int getContext(int type) const override { return log("getContext", type), 60 + type; }
  int getAni() const override { return log("getAni"), aniId; }
  const jvx::DaedalusItem* getEquippedItem(int slot) const override {
    log("getEquippedItem", slot);
    return slot >= 0 && slot < 16 ? equipped[slot] : nullptr;
  }
  std::vector<uint8_t> getOverlays() const override { return log("getOverlays"), overlays; }
  void setInvisible(bool invisible) override { log("setInvisible", invisible); }
  void setCollision(bool enabled) override { log("setCollision", enabled); }
  void setRespawnTime(int ms) override { log("setRespawnTime", ms); }
  bool setName(const std::string& name) override { return log("setName", name), name.size() <= 32; }
  void setColor(zCOLOR c) override { log("setColor", int(c.r), int(c.g), int(c.b), int(c.a)); }
  void setPosition(const zVEC3& p) override { log("setPosition", p.x, p.y, p.z); }
  void setAngle(float angle, bool rotation) override { log("setAngle", angle, rotation); }
  void setFatness(float fatness) override { log("setFatness", fatness); }
  void setVisual(const CharacterVisual& v) override {
    log("setVisual", v.bodyModel, v.bodyTexture, v.headModel, v.headTexture, v.teethTexture, v.skinColor);
  }
  void setScale(const zVEC3& s) override { log("setScale", s.x, s.y, s.z); }
  void setInstance(const std::string& instance) override { log("setInstance", instance); }
  void setMana(int mana) override { log("setMana", mana); }
  void setMaxMana(int value) override { log("setMaxMana", value); }
  void setHealth(int health) override { log("setHealth", health); }
  void setMaxHealth(int value) override { log("setMaxHealth", value); }
  void setStrength(int value) override { log("setStrength", value); }
  void setDexterity(int value) override { log("setDexterity", value); }
  void setMagicLevel(int value) override { log("setMagicLevel", value); }
  void setWeaponMode(int mode) override { log("setWeaponMode", mode); }
  void setSkillWeapon(int skill, int value) override { log("setSkillWeapon", skill, value); }
  void setTalent(int talent, int value) override { log("setTalent", talent, value); }
  void setWorld(const std::string& world, const std::string& start) override { log("setWorld", world, start); }
  void setVirtualWorld(int virtualWorld) override { log("setVirtualWorld", virtualWorld); }
  void setContext(int type, int value) override { log("setContext", type, value); }
  void spawn() override { log("spawn"); }
  void unspawn() override { log("unspawn"); }
  void respawn() override { log("respawn"); }
  void playAni(int aniId) override { log("playAni", aniId); }
  void stopAni(int aniId) override { log("stopAni", aniId); }
  void fadeOutAni(int aniId) override { log("fadeOutAni", aniId); }
  void playFaceAni(const std::string& name) override { log("playFaceAni", name); }
  void stopFaceAni(const std::string& name) override { log("stopFaceAni", name); }
  void useItem(const jvx::DaedalusItem* item) override { log("useItem", item->name); }
  void useItemToState(const jvx::DaedalusItem* item, int state) override { log("useItemToState", item->name, state); }
  void equipItem(const jvx::DaedalusItem* item, uint8_t hand) override { log("equipItem", item->name, int(hand)); }
  void unequipItem(const jvx::DaedalusItem* item) override { log("unequipItem", item->name); }
  bool applyOverlay(int overlayId) override { return log("applyOverlay", overlayId), true; }
  bool removeOverlay(int overlayId) override { return log("removeOverlay", overlayId), true; }
  void drawWeapon(int weaponMode) override { log("drawWeapon", weaponMode); }
  void removeWeapon() override { log("removeWeapon"); }
  void readySpell(int slot, int value) override { log("readySpell", slot, value); }
  void unreadySpell() override { log("unreadySpell"); }
  void giveItem(const jvx::DaedalusItem* item, int amount) override { log("giveItem", item->name, amount); }
  void removeItem(const jvx::DaedalusItem* item, int amount) override { log("removeItem", item->name, amount); }
  int getPing() const override { return log("getPing"), 33; }
  zVEC3 getCameraPosition() const override { return log("getCameraPosition"), zVEC3(7, 8, 9); }
  const ClientInfo& getClientInfo() const override { return log("getClientInfo"), clientInfo; }

 private:
  template <class... Args>
  void log(const char* name, const Args&... args) const {
    std::ostringstream s;
    s << std::boolalpha << name << "(";
    bool first = true;
    [[maybe_unused]] auto put = [&](const auto& arg) {
      s << (first ? "" : ",") << arg;
      first = false;
    };
    (put(args), ...);
    s << ")";
    calls.push_back(s.str());
  }

  int kind_;
  std::string name_ = "Diego";
  std::string world_ = "NEWWORLD.ZEN";
  CharacterVisual visual_{"HUM_BODY_NAKED0", "HUM_HEAD_PONY", 8, 18, 1, 2};
};

class RecordingPlayer : public RemotePlayer {
 public:
  using RemotePlayer::RemotePlayer;
  jvx::INPC* getSdkInterface() override { return &recorder; }
  RecordingFacade recorder{0};
};

class RecordingNpc : public RemoteNPC {
 public:
  using RemoteNPC::RemoteNPC;
  jvx::INPC* getSdkInterface() override { return &recorder; }
  RecordingFacade recorder{1};
};

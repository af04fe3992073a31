/*
 * Declares the character facade as a pure abstract class whose virtual slots run from 0 to 77:
 * state reads come first, setters start at 34 and actions start at 58. IPlayer and IRemoteNPC
 * continue the numbering at 78. Every getter is const, so a const INPC offers no way to change the
 * character.
 */
#pragma once
// The facade every character (player or server-side NPC) hands to scripts and
// native modules. All character changes made from outside the world go
// through it. The slot order is part of the module interface: derived
// interfaces append, never insert. A facade is a member of its character and
// is never deleted through this interface.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/character_visual.h"
#include "foundation/color.h"
#include "foundation/vector.h"

namespace jvx {

// Only declared here, because the interface passes items by pointer and so needs no item layout.
struct DaedalusItem;

// Every method is pure virtual, so only a character implementation can be created. Inserting a
// method anywhere but the end shifts every later slot number, and a module built against the old
// order would then call the wrong method.
class INPC {
 public:
  virtual bool isSpawned() const = 0;                                  // 0
  virtual bool isDead() const = 0;                                     // 1
  virtual bool isUnconscious() const = 0;                              // 2
  virtual bool isInvisible() const = 0;                                // 3
  virtual bool hasCollision() const = 0;                               // 4
  virtual int kind() const = 0;                                        // 5: 0 player, 1 NPC
  virtual int getId() const = 0;                                       // 6
  virtual int getFocus() const = 0;                                    // 7
  virtual int getRespawnTime() const = 0;                              // 8
  // Returned by reference rather than copied, so a caller that stores the name copies it.
  virtual const std::string& getName() const = 0;                      // 9
  virtual zCOLOR getColor() const = 0;                                 // 10
  virtual zVEC3 getPosition() const = 0;                               // 11
  virtual float getAngle() const = 0;                                  // 12
  virtual float getFatness() const = 0;                                // 13
  virtual const CharacterVisual& getVisual() const = 0;                // 14
  virtual zVEC3 getScale() const = 0;                                  // 15
  virtual const std::string& getInstance() const = 0;                  // 16
  virtual int getMana() const = 0;                                     // 17
  virtual int getMaxMana() const = 0;                                  // 18
  virtual int getHealth() const = 0;                                   // 19
  virtual int getMaxHealth() const = 0;                                // 20
  virtual int getStrength() const = 0;                                 // 21
  virtual int getDexterity() const = 0;                                // 22
  virtual int getMagicLevel() const = 0;                               // 23
  virtual int getWeaponMode() const = 0;                               // 24
  virtual int getWaterLevel() const = 0;                               // 25
  virtual int getSkillWeapon(int skill) const = 0;                     // 26: skill 0 to 3
  virtual int getTalent(int talent) const = 0;                         // 27: talent 0 to 21
  virtual const std::string& getWorld() const = 0;                     // 28
  virtual int getVirtualWorld() const = 0;                             // 29
  // Read with a type key and paired with setContext at slot 57.
  virtual int getContext(int type) const = 0;                          // 30
  virtual int getAni() const = 0;                                      // 31
  // Takes a slot index, while equipItem at slot 68 takes a hand as uint8_t.
  virtual const DaedalusItem* getEquippedItem(int slot) const = 0;     // 32
  // Returned by value, so the caller gets its own vector.
  virtual std::vector<uint8_t> getOverlays() const = 0;                // 33
  // From here on every method is non-const, so none of them can be called through a const INPC.
  virtual void setInvisible(bool invisible) = 0;                       // 34
  virtual void setCollision(bool enabled) = 0;                         // 35
  virtual void setRespawnTime(int ms) = 0;                             // 36
  // The only setter that returns a result; every other setter returns nothing.
  virtual bool setName(const std::string& name) = 0;                   // 37
  virtual void setColor(zCOLOR color) = 0;                             // 38
  virtual void setPosition(const zVEC3& position) = 0;                 // 39
  virtual void setAngle(float angle, bool rotation) = 0;               // 40
  virtual void setFatness(float fatness) = 0;                          // 41
  virtual void setVisual(const CharacterVisual& visual) = 0;           // 42
  virtual void setScale(const zVEC3& scale) = 0;                       // 43
  virtual void setInstance(const std::string& instance) = 0;           // 44
  virtual void setMana(int mana) = 0;                                  // 45
  virtual void setMaxMana(int value) = 0;                              // 46
  virtual void setHealth(int health) = 0;                              // 47
  virtual void setMaxHealth(int value) = 0;                            // 48
  virtual void setStrength(int value) = 0;                             // 49
  virtual void setDexterity(int value) = 0;                            // 50
  virtual void setMagicLevel(int value) = 0;                           // 51
  virtual void setWeaponMode(int mode) = 0;                            // 52
  virtual void setSkillWeapon(int skill, int value) = 0;               // 53
  virtual void setTalent(int talent, int value) = 0;                   // 54
  virtual void setWorld(const std::string& world, const std::string& startPoint) = 0;  // 55
  virtual void setVirtualWorld(int virtualWorld) = 0;                  // 56
  virtual void setContext(int type, int value) = 0;                    // 57
  virtual void spawn() = 0;                                            // 58
  virtual void unspawn() = 0;                                          // 59
  virtual void respawn() = 0;                                          // 60
  virtual void playAni(int aniId) = 0;                                 // 61
  virtual void stopAni(int aniId) = 0;                                 // 62
  virtual void fadeOutAni(int aniId) = 0;                              // 63
  virtual void playFaceAni(const std::string& name) = 0;               // 64
  virtual void stopFaceAni(const std::string& name) = 0;               // 65
  virtual void useItem(const DaedalusItem* item) = 0;                  // 66
  virtual void useItemToState(const DaedalusItem* item, int state) = 0;  // 67
  virtual void equipItem(const DaedalusItem* item, uint8_t hand) = 0;  // 68
  virtual void unequipItem(const DaedalusItem* item) = 0;              // 69
  // These two report a bool, unlike the other actions, which return nothing.
  virtual bool applyOverlay(int overlayId) = 0;                        // 70
  virtual bool removeOverlay(int overlayId) = 0;                       // 71
  virtual void drawWeapon(int weaponMode) = 0;                         // 72
  virtual void removeWeapon() = 0;                                     // 73
  virtual void readySpell(int slot, int value) = 0;                    // 74
  virtual void unreadySpell() = 0;                                     // 75
  // giveItem and removeItem take a count, while useItem takes none.
  virtual void giveItem(const DaedalusItem* item, int amount) = 0;     // 76
  virtual void removeItem(const DaedalusItem* item, int amount) = 0;   // 77

 protected:
  // Protected and non-virtual, so deleting through an INPC* does not compile, while
  // implementations still destroy their own base part normally.
  ~INPC() = default;
};

}  // namespace jvx

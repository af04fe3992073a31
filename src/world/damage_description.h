#pragma once
// One hit as the scripts see it: the client's description of the hit plus
// the item instance's name, which the server looks up. onPlayerDamage gets
// the hit handler's own record by reference, so what a script changes is
// what the handler applies. The record lives only for the handler's run:
// whatever script-side object refers to it must be detached when the event
// returns (the raiser does that), never kept.
#include <cstdint>
#include <string>

#include "network/packets/character_packets.h"

enum DamageFlag : uint8_t {
  DAMAGE_UNKNOWN = 0,
  DAMAGE_BARRIER = 1,
  DAMAGE_BLUNT = 2,
  DAMAGE_EDGE = 4,
  DAMAGE_FIRE = 8,
  DAMAGE_FLY = 16,
  DAMAGE_MAGIC = 32,
  DAMAGE_POINT = 64,
  DAMAGE_FALL = 128,
};

struct DamageDescription {
  uint8_t flags = 0;
  int32_t damage = 0;
  int16_t distance = 0;
  int32_t item_index = -1;  // not visible to scripts
  uint8_t spell_id = 0;
  uint8_t spell_level = 0;
  std::string node;
  std::string item_instance;  // filled by the server; read-only for scripts

  DamageDescription() = default;
  explicit DamageDescription(const DamageDescriptionWire& wire)
      : flags(wire.flags),
        damage(wire.damage),
        distance(static_cast<int16_t>(wire.distance)),
        item_index(wire.itemInstance),
        spell_id(wire.spellId),
        spell_level(wire.spellLevel),
        node(wire.node) {}

  DamageDescriptionWire toWire() const {
    DamageDescriptionWire wire;
    wire.flags = flags;
    wire.damage = damage;
    wire.distance = static_cast<uint16_t>(distance);
    wire.itemInstance = item_index;
    wire.spellId = spell_id;
    wire.spellLevel = spell_level;
    wire.node = node;
    return wire;
  }
};

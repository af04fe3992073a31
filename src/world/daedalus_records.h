#pragma once
// Item and character instances of the game's Daedalus scripts, as exported into
// the XML data files. Plain values; the registry keeps its own heap copies.
#include <array>
#include <cstdint>
#include <string>

namespace jvx {

struct DaedalusSymbol {
  static constexpr uint32_t KindNpc = 0;
  static constexpr uint32_t KindItem = 1;

  uint32_t kind = KindNpc;  // set by the registry when the record is stored
  std::string name;         // instance name exactly as written in the file
  int32_t index = -1;       // Daedalus symbol index, -1 = none

  DaedalusSymbol() = default;
  DaedalusSymbol(const DaedalusSymbol&) = default;
  DaedalusSymbol& operator=(const DaedalusSymbol&) = default;
  DaedalusSymbol(DaedalusSymbol&&) = default;
  DaedalusSymbol& operator=(DaedalusSymbol&&) = default;
  virtual ~DaedalusSymbol() = default;
};

struct DaedalusNPC : DaedalusSymbol {
  int32_t max_health = 0;
  int32_t max_mana = 0;
  int32_t strength = 0;
  int32_t dexterity = 0;
  int32_t magic_level = 0;
  std::string mds;  // animation model
  std::string body_model;
  std::string head_model;
  int32_t body_tex = -1;
  int32_t head_tex = -1;
  std::array<uint8_t, 4> skill_weapon{};  // one-hand, two-hand, bow, crossbow
};

struct DaedalusItem : DaedalusSymbol {
  int32_t mainflag = 0;  // ITEM_CAT_ bits
  int32_t flags = 0;     // ITEM_FLAG_ bits
  std::string visual;
  int32_t wear = 0;  // ITEM_WEAR_ bits
  int32_t range = 0;
  int32_t damage_total = 0;
  int32_t damage_types = 0;
  int32_t value = 0;
  std::array<int32_t, 8> protection{};  // by protection type 0..7
  int32_t spell = 0;
  std::string scemename;
  int32_t mag_circle = 0;
  std::array<int32_t, 3> cond_atr{};
  std::array<int32_t, 3> cond_value{};
};

}  // namespace jvx

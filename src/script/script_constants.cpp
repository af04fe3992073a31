// The game constants, compiled into every script as literals (const table).
#include <cstdint>

#include "script/api_registrations.h"
#include "script/registration.h"

namespace {

// One named integer constant for the const table.
struct Constant {
  const char* name;
  int32_t value;
};

// N is deduced from the array reference. Every entry goes to the const table (inRootTable false),
// so scripts compiled later see the values as literals.
template <size_t N>
void registerGroup(HSQUIRRELVM v, const Constant (&group)[N]) {
  for (const Constant& c : group) registerIntegerConstant(v, c.name, c.value, false);
}

// Registered before DEBUG_MODE. Values repeat across prefixes (WEAPON_1H and WEAPONMODE_NONE are
// both 0), so only names within one prefix are distinct. The DAMAGE_ values from 1 to 128 are
// single bits that can be or-ed, while DAMAGE_UNKNOWN is 0.
constexpr Constant kBeforeDebugMode[] = {
    {"TALENT_1H", 1}, {"TALENT_2H", 2}, {"TALENT_BOW", 3}, {"TALENT_CROSSBOW", 4}, {"TALENT_PICK_LOCKS", 5},
    {"TALENT_PICKPOCKET", 6}, {"TALENT_MAGE", 7}, {"TALENT_SNEAK", 8}, {"TALENT_REGENERATE", 9},
    {"TALENT_FIREMASTER", 10}, {"TALENT_ACROBATIC", 11}, {"TALENT_PICKPOCKET_UNUSED", 12}, {"TALENT_SMITH", 13},
    {"TALENT_RUNES", 14}, {"TALENT_ALCHEMY", 15}, {"TALENT_THROPHY", 16}, {"TALENT_A", 17}, {"TALENT_B", 18},
    {"TALENT_C", 19}, {"TALENT_D", 20}, {"TALENT_E", 21}, {"TALENT_MAX", 22},
    {"WEAPONMODE_NONE", 0}, {"WEAPONMODE_FIST", 1}, {"WEAPONMODE_DAG", 2}, {"WEAPONMODE_1HS", 3},
    {"WEAPONMODE_2HS", 4}, {"WEAPONMODE_BOW", 5}, {"WEAPONMODE_CBOW", 6}, {"WEAPONMODE_MAG", 7},
    {"WEAPONMODE_MAX", 8},
    {"WEAPON_1H", 0}, {"WEAPON_2H", 1}, {"WEAPON_BOW", 2}, {"WEAPON_CBOW", 3},
    {"UNRELIABLE", 0}, {"UNRELIABLE_SEQUENCED", 1}, {"RELIABLE", 2}, {"RELIABLE_ORDERED", 3},
    {"RELIABLE_SEQUENCED", 4},
    {"HAND_LEFT", 0}, {"HAND_RIGHT", 1},
    {"DAMAGE_UNKNOWN", 0}, {"DAMAGE_BARRIER", 1}, {"DAMAGE_BLUNT", 2}, {"DAMAGE_EDGE", 4}, {"DAMAGE_FIRE", 8},
    {"DAMAGE_FLY", 16}, {"DAMAGE_MAGIC", 32}, {"DAMAGE_POINT", 64}, {"DAMAGE_FALL", 128},
    {"DAMAGE_CTX", 0}, {"EQUIPMENT_CTX", 1},
    {"WEATHER_SNOW", 0}, {"WEATHER_RAIN", 1},
};

// Attack directions numbered 0 to 3.
constexpr Constant kAttack[] = {{"ATTACK_RUN", 0}, {"ATTACK_FORWARD", 1}, {"ATTACK_LEFT", 2}, {"ATTACK_RIGHT", 3}};

// The ACTION_ values jump from 4 to 8; names are only bound to the numbers listed.
constexpr Constant kAction[] = {
    {"ACTION_CLEAR_QUEUE", 0}, {"ACTION_APPLY_OVERLAY", 1}, {"ACTION_REMOVE_OVERLAY", 2}, {"ACTION_PLAY_ANI", 3},
    {"ACTION_STOP_ANI", 4}, {"ACTION_EQUIP_ITEM", 8}, {"ACTION_UNEQUIP_ITEM", 9}, {"ACTION_WEAPON_MODE", 10},
    {"ACTION_DRAW_WEAPON", 11}, {"ACTION_REMOVE_WEAPON", 12}, {"ACTION_USE_ITEM", 13},
    {"ACTION_USE_ITEM_TO_STATE", 14}, {"ACTION_READY_SPELL", 15}, {"ACTION_UNREADY_SPELL", 16},
    {"ACTION_ATTACK_MELEE_WEAPON", 17}, {"ACTION_ATTACK_RANGED_WEAPON", 18}, {"ACTION_SPELL_CAST", 19},
    {"ACTION_USE_MOB_SCHEME", 20}, {"ACTION_SHOOT_AT", 21}, {"ACTION_START_AIM_AT", 22},
    {"ACTION_STOP_AIM_AT", 23}, {"ACTION_SCRIPT", 24},
};

// static_cast<int32_t>(0x80000000u) yields -2147483648, and registerIntegerConstant widens it to
// SQInteger with the sign kept. Scripts therefore see a negative ITEM_CAT_MAGIC whose top 32-bit
// bit is still set. The ITEM_FLAG_ values are single bits between 1 << 10 and 1 << 30, so they
// combine with `|` and test with `&`. The ITEM_WEAR_ values 0, 1, 2 and 8 are listed as given.
constexpr Constant kItem[] = {
    {"ITEM_CAT_NONE", 1}, {"ITEM_CAT_NF", 2}, {"ITEM_CAT_FF", 4}, {"ITEM_CAT_MUN", 8}, {"ITEM_CAT_ARMOR", 16},
    {"ITEM_CAT_FOOD", 32}, {"ITEM_CAT_DOCS", 64}, {"ITEM_CAT_POTION", 128}, {"ITEM_CAT_LIGHT", 256},
    {"ITEM_CAT_RUNE", 512}, {"ITEM_CAT_MAGIC", static_cast<int32_t>(0x80000000u)},
    {"ITEM_FLAG_DAG", 1 << 13}, {"ITEM_FLAG_SWD", 1 << 14}, {"ITEM_FLAG_AXE", 1 << 15},
    {"ITEM_FLAG_2HD_SWD", 1 << 16}, {"ITEM_FLAG_2HD_AXE", 1 << 17}, {"ITEM_FLAG_SHIELD", 1 << 18},
    {"ITEM_FLAG_BOW", 1 << 19}, {"ITEM_FLAG_CROSSBOW", 1 << 20}, {"ITEM_FLAG_RING", 1 << 11},
    {"ITEM_FLAG_AMULET", 1 << 22}, {"ITEM_FLAG_BELT", 1 << 24}, {"ITEM_FLAG_DROPPED", 1 << 10},
    {"ITEM_FLAG_MI", 1 << 12}, {"ITEM_FLAG_MULTI", 1 << 21}, {"ITEM_FLAG_NFOCUS", 1 << 23},
    {"ITEM_FLAG_CREATEAMMO", 1 << 25}, {"ITEM_FLAG_NSPLIT", 1 << 26}, {"ITEM_FLAG_DRINK", 1 << 27},
    {"ITEM_FLAG_TORCH", 1 << 28}, {"ITEM_FLAG_THROW", 1 << 29}, {"ITEM_FLAG_ACTIVE", 1 << 30},
    {"ITEM_WEAR_NO", 0}, {"ITEM_WEAR_TORSO", 1}, {"ITEM_WEAR_HEAD", 2}, {"ITEM_WEAR_LIGHT", 8},
};

}  // namespace

// Each group can also be registered on its own, through the same const-table path.
void registerAttackConstants(HSQUIRRELVM v) { registerGroup(v, kAttack); }
void registerActionConstants(HSQUIRRELVM v) { registerGroup(v, kAction); }
void registerItemConstants(HSQUIRRELVM v) { registerGroup(v, kItem); }

// The order decides when each name exists: DEBUG_MODE takes the caller's flag after the first
// group. CLIENT_SIDE and SERVER_SIDE are fixed to false and true.
void registerConstants(HSQUIRRELVM v, bool debug) {
  registerGroup(v, kBeforeDebugMode);
  registerBoolConstant(v, "DEBUG_MODE", debug, false);
  registerAttackConstants(v);
  registerActionConstants(v);
  registerItemConstants(v);
  registerBoolConstant(v, "CLIENT_SIDE", false, false);
  registerBoolConstant(v, "SERVER_SIDE", true, false);
}

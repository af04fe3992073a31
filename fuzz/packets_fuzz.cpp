// Every packet record's reader on arbitrary bytes: the first byte picks the
// record, the rest is the stream. A record that reads must write and read
// back again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "network/packets/character_packets.h"
#include "network/packets/connection_packets.h"
#include "network/packets/item_ground_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "network/packets/player_sync_packets.h"
#include "network/packets/script_channel_packets.h"

namespace {

// The visual on its own, as several records embed it.
struct VisualRecord {
  CharacterVisual visual;
  bool read(NetStream& s) { return readCharacterVisual(s, visual); }
  void write(NetStream& s) const { writeCharacterVisual(s, visual); }
};

using Records = std::tuple<
    VisualRecord, DamageDescriptionWire, PacketCharacterCreate, PacketCharacterDestroy, PacketCharacterPosition,
    PacketCharacterInfo, PacketCharacterRotation, PacketPlayerHit, PacketCharacterHitClient, PacketCharacterHit,
    PacketStreamerInfo, PacketConnectionHandshake, PacketConnectionAccepted, PacketConnectionKicked,
    PacketConnectionBanned, PacketConnectionResult, PacketWeather, PacketInitState, PacketGameTime,
    PacketServerFps, PacketChatMessageClient, PacketChatMessage, PacketChatCommand, PacketPingList,
    PacketItemGroundCreate, PacketItemGroundTake, PacketItemGroundUpdate, PacketItemGroundDrop, PacketNPCActions,
    PacketNPCSpawn, PacketNPCState, PacketNPCStateClient, PacketNPCHost, PacketNPCSyncClient, PacketNPCSync,
    SpawnHead, PacketPlayerSpawn, PacketPlayerState, PacketPlayerRespawn, PlayerSyncBody, PacketPlayerSyncClient,
    PacketPlayerSync, PacketPlayerCamera, PacketPlayerEquipment, PacketPlayerAniId, PacketPlayerFaceAni,
    PacketPlayerShootClient, PacketPlayerChangeWorld, PacketPlayerOverlay, PacketPlayerMagicCastClient,
    PacketPlayerUseMobClient, PacketPlayerTeleportClient, PacketPlayerFaceAniRelay, PacketPlayerShoot, PacketPlayerMagicCast, PacketPlayerUseMob, PacketPlayerTeleport, PacketPlayerWeapon, PacketPlayerSpell,
    PacketScriptChannel, PacketScriptPayload, PacketScriptReload, PacketScriptSetSkillWeapon,
    PacketScriptSetTalent, PacketScriptSetWorld, PacketScriptEquipItem, PacketScriptUseItem,
    PacketScriptUseItemToState, PacketScriptGiveItem, PacketScriptSetInstance, PacketScriptSetFatness,
    PacketScriptSetScale, PacketScriptSetVisual, PacketScriptSetPosition, PacketScriptSetAngle,
    PacketScriptSetCollision, PacketScriptOverlay, PacketScriptPlayAni, PacketScriptPlayFaceAni,
    PacketScriptSetStrength, PacketScriptSetDexterity, PacketScriptSetHealth, PacketScriptSetMaxHealth,
    PacketScriptSetMana, PacketScriptSetMaxMana, PacketScriptSetMagicLevel, PacketScriptSetWeaponMode>;

template <class Record>
void readOne(const uint8_t* data, size_t size) {
  NetStream in(data, size, false);
  Record record{};
  if (!record.read(in)) return;
  NetStream out;
  record.write(out);
  NetStream again(out.data(), out.bytesUsed(), false);
  Record copy{};
  if (!copy.read(again)) std::abort();  // what we write, we must be able to read
}

template <size_t... I>
void dispatch(size_t which, const uint8_t* data, size_t size, std::index_sequence<I...>) {
  ((which == I ? readOne<std::tuple_element_t<I, Records>>(data, size) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kCount = std::tuple_size_v<Records>;
  dispatch(data[0] % kCount, data + 1, size - 1, std::make_index_sequence<kCount>{});
  return 0;
}

/*
 * Handlers for what a player's client reports, mostly keyed by packet type. They find the sender
 * by its connection slot, ignore the packet when no player is there, bring the RemotePlayer and
 * its sync object up to date, and raise the matching world event. Handlers whose events may remove
 * the player hold a share from sender() for their whole run; the camera and animation handlers
 * only peek. Sync generations on the player let stale reports be dropped after a respawn or a
 * value set on the server.
 */
#include "world/player_handlers.h"

#include <memory>

#include "network/packets/script_channel_packets.h"
#include "world/character_manager.h"
#include "world/client_values.h"
#include "world/daedalus_registry.h"
#include "world/ground_items.h"
#include "world/packet_handler_registration.h"
#include "world/world_events.h"
#include "world/world_services.h"

namespace {

// The sender's player, held for the handler's whole run: events may remove it.
std::shared_ptr<RemotePlayer> sender(const NetPacketContext& ctx) {
  // An empty pointer means the slot holds no player, and every caller returns at once then.
  return CharacterManager::instance().getPlayer(ctx.slot());
}

// The result may be null; the equipment loop takes null as an empty slot.
jvx::DaedalusItem* item(int32_t index) { return DaedalusRegistry::findItemByIndex(index); }

}  // namespace

void handlePlayerSync(const PacketPlayerSyncClient& sync, NetPacketContext& ctx) {
  const PlayerSyncBody& body = sync.body;
  // A dead report's position and angle are never used, so only a living report's are checked.
  if (!body.dead() && (!isFinite(body.position) || !isFinite(body.angle))) return;
  CharacterManager& characters = CharacterManager::instance();
  RemotePlayer* p = characters.peekPlayer(ctx.slot());
  // Each respawn starts a new generation, so a report stamped with an older one was made before it
  // and is dropped.
  if (!p || body.syncGeneration != p->sync.generation) return;
  // Only decides whether a change is coming; the health step below compares again, because an
  // event raised in between may have set a new value.
  const bool takesHealth = sync.healthGeneration == p->sync.healthGeneration;
  // A report without the focus flag counts as no focus, -1.
  const int32_t focus = (body.flags & PlayerSyncBody::kFocus) ? body.focusId : -1;
  // Only a change raises an event (which may remove the player): then the
  // player is held for the rest of the handler. Most reports change nothing.
  const bool changes = body.dead() || body.weaponMode != p->weaponMode || focus != p->focus ||
                       (takesHealth && (body.health != p->attributes.health || body.mana != p->attributes.mana));
  std::shared_ptr<RemotePlayer> held;
  // Example: a report that only moves the player changes none of the above and runs without taking
  // a share.
  if (changes) held = characters.getPlayer(ctx.slot());
  // Stored for dead and living reports alike.
  p->setWaterLevel(body.waterLevel());
  if (body.dead()) {
    // Only health changes; position, angle and the rest keep their last values.
    p->setHealth(0);
    return;
  }
  p->setPosition(body.position);
  p->setAngle(body.angle);
  p->setSyncState(body.syncState);
  p->setWeaponMode(body.weaponMode);
  // Values a script set win until the client has taken them over (an event
  // above may have set them).
  if (sync.healthGeneration == p->sync.healthGeneration) {
    p->setHealth(body.health);
    p->setMana(body.mana);
  }
  // Without the flag, the focus is cleared only when one is set, so repeated reports without it do
  // nothing more.
  if (body.flags & PlayerSyncBody::kFocus)
    p->setFocus(body.focusId);
  else if (p->focus != -1)
    p->setFocus(-1);
}

// These two raise no events: the sender is looked at without a share.
void handlePlayerCamera(const PacketPlayerCamera& camera, NetPacketContext& ctx) {
  // The camera position is what getViewPosition returns for a player, so a non-finite one is never
  // stored.
  if (!isFinite(camera.position)) return;
  if (RemotePlayer* p = CharacterManager::instance().peekPlayer(ctx.slot())) p->cameraPosition = camera.position;
}

void handlePlayerAniId(const PacketPlayerAniId& ani, NetPacketContext& ctx) {
  if (RemotePlayer* p = CharacterManager::instance().peekPlayer(ctx.slot())) p->setAni(ani.aniId);
}

void handlePlayerEquipment(const PacketPlayerEquipment& equipment, NetPacketContext& ctx) {
  auto p = sender(ctx);
  if (!p) return;
  // Only slots whose bit is set were sent; the others keep their item.
  for (int slot = 0; slot < NPC::kSlots; ++slot) {
    if (!(equipment.mask & PacketPlayerEquipment::slotBit(slot))) continue;
    jvx::DaedalusItem* now = item(equipment.slots[slot].item);
    jvx::DaedalusItem* old = p->equipment[slot];
    // An unchanged slot sets no context and raises nothing.
    if (now == old) continue;
    // The equip event's handlers read the context of this change.
    p->context[RemotePlayer::DAMAGE_CTX] = -1;
    p->context[RemotePlayer::EQUIPMENT_CTX] = static_cast<int32_t>(equipment.slots[slot].context);
    p->equip(slot, now);
    // Both sides of the change are tracked for the viewers: the old item's removal, then the new
    // one's.
    if (old) p->sync.trackUnequipped(slot, old);
    if (now) p->sync.trackEquipped(slot, now);
  }
  // The spell setup and hand items follow the same mask rule; their setters raise events only on a
  // change, but every reported value is tracked.
  if (equipment.mask & PacketPlayerEquipment::kSpellItem) {
    jvx::DaedalusItem* spell = item(equipment.spellItem);
    p->setSpellSetup(spell);
    p->sync.trackSpellSetup(spell);
  }
  // Index 0 is the left hand and 1 the right, as HAND_LEFT and HAND_RIGHT.
  const int32_t handItems[2] = {equipment.leftHandItem, equipment.rightHandItem};
  const uint32_t handBits[2] = {PacketPlayerEquipment::kLeftHandItem, PacketPlayerEquipment::kRightHandItem};
  for (int hand = 0; hand < 2; ++hand) {
    if (!(equipment.mask & handBits[hand])) continue;
    jvx::DaedalusItem* held = item(handItems[hand]);
    p->setHandItem(hand, held);
    p->sync.trackHandItem(hand, held);
  }
}

void handlePlayerFaceAni(const PacketPlayerFaceAni& faceAni, NetPacketContext& ctx) {
  auto p = sender(ctx);
  if (!p) return;
  if (faceAni.start)
    p->playFaceAni(faceAni.faceAniId, static_cast<int32_t>(faceAni.parameter));
  else
    p->stopFaceAni(faceAni.faceAniId);
  // Tracked whether the animation started or stopped.
  p->sync.trackFaceAni(faceAni.faceAniId, faceAni.start);
}

void handlePlayerShoot(const PacketPlayerShootClient& shot, NetPacketContext& ctx) {
  // The position is only checked; the event gets the shooter and the munition item.
  if (!isFinite(shot.position)) return;
  if (auto p = sender(ctx)) worldEvents().onPlayerShoot(p->id, item(shot.munition));
}

void handlePlayerChangeWorld(const PacketPlayerChangeWorld& change, NetPacketContext& ctx) {
  auto p = sender(ctx);
  // A true result from the event cancels the change: known ground items and world stay as they
  // are.
  if (!p || worldEvents().onPlayerChangeWorld(p->id, change.world, change.secondName)) return;
  // Forgotten so that no ground item of the old world counts as announced in the new one.
  p->knownGroundItems.clear();
  // Through the facade, which stores the world and then commands the client.
  p->getSdkInterface()->setWorld(change.world, change.secondName);
}

void handlePlayerEnterWorld(const PacketPlayerEnterWorld&, NetPacketContext& ctx) {
  auto p = sender(ctx);
  if (!p) return;
  // Without a streamer, the player only gets its world's ground items and the event.
  if (CharacterStreaming* streamer = worldServices().streamer) streamer->add(p);
  sendWorldGroundItems(p->id);
  worldEvents().onPlayerEnterWorld(p->id, p->world);
}

void handlePlayerOverlay(const PacketPlayerOverlay& overlay, NetPacketContext& ctx) {
  auto p = sender(ctx);
  if (!p) return;
  if (overlay.apply)
    p->applyOverlay(overlay.overlayId);
  else
    p->removeOverlay(overlay.overlayId);
  p->sync.trackOverlay(overlay.overlayId, overlay.apply);
}

void handlePlayerMagicCast(const PacketPlayerMagicCastClient& cast, NetPacketContext& ctx) {
  if (cast.hasTarget && !isFinite(cast.target)) return;
  auto p = sender(ctx);
  // A cast with no spell setup is dropped.
  if (!p || !p->spellSetup) return;
  // A true result keeps the cast from the viewers.
  if (worldEvents().onPlayerSpellCast(p->id, p->spellSetup, cast.castValue)) return;
  // Viewers get the value 1, not the client's number.
  p->sync.sendMagicCast(cast.hasTarget, cast.target);
}

void handlePlayerUseMob(const PacketPlayerUseMobClient& mob, NetPacketContext& ctx) {
  if (!isFinite(mob.position)) return;
  auto p = sender(ctx);
  if (!p) return;
  // The result does not matter: the client has already used the mob.
  worldEvents().onPlayerMobInteract(p->id, mob.fromState, mob.toState);
  p->sync.sendUseMob(mob.fromState, mob.toState);
}

void handlePlayerTeleport(const PacketPlayerTeleportClient& teleport, NetPacketContext& ctx) {
  auto p = sender(ctx);
  if (!p) return;
  // The byte says whether the client still thinks its generation is 0.
  const uint8_t expected = p->sync.generation == 0 ? 1 : 0;
  // Example: at generation 0 only type 1 passes; at any other generation only type 0.
  if (teleport.type != expected) return;
  // A true result cancels the teleport.
  if (worldEvents().onPlayerTeleport(p->id, teleport.target)) return;
  p->sync.sendTeleport(teleport.target);
}

bool handleScriptChannel(NetStream& stream, NetPacketContext& ctx) {
  auto character = CharacterManager::instance().get(ctx.slot());
  // Any character in the slot is looked up, and all but players are ignored.
  if (!character || character->kind() != CharacterKind::kPlayer) return true;
  uint8_t subtype = 0;
  // The other subtypes only go from the server to clients.
  if (!stream.readU8(subtype) || subtype != packets::kScriptPacket) return true;
  // The payload is copied into a fresh stream, so the event sees it without the channel and
  // subtype bytes.
  PacketScriptPayload rest;
  rest.read(stream);
  auto packet = std::make_unique<NetStream>(true);
  rest.write(*packet);
  worldEvents().onPacket(character->id, packet);
  return true;
}

// registerHandler takes each packet type from the handler's parameter.
void registerPlayerHandlers(PacketHandlerRegistry& registry) {
  registerHandler(registry, &handlePlayerSync);
  registerHandler(registry, &handlePlayerCamera);
  registerHandler(registry, &handlePlayerAniId);
  registerHandler(registry, &handlePlayerEquipment);
  registerHandler(registry, &handlePlayerFaceAni);
  registerHandler(registry, &handlePlayerMagicCast);
  registerHandler(registry, &handlePlayerOverlay);
  registerHandler(registry, &handlePlayerChangeWorld);
  registerHandler(registry, &handlePlayerEnterWorld);
  registerHandler(registry, &handlePlayerUseMob);
  registerHandler(registry, &handlePlayerShoot);
  registerHandler(registry, &handlePlayerTeleport);
}

// Added by id, because this handler reads the raw stream instead of a decoded packet.
void registerScriptPacketHandler(PacketHandlerRegistry& registry) {
  registry.add(packets::kScriptChannel, &handleScriptChannel);
}

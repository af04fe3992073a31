#include "world/character_hit_handler.h"

#include "world/character_manager.h"
#include "world/damage_description.h"
#include "world/daedalus_registry.h"
#include "world/packet_handler_registration.h"
#include "world/world_events.h"

namespace {

bool hostedBy(const NPC& character, const RemotePlayer& player) {
  if (character.kind() != CharacterKind::kNpc) return false;
  const auto& npc = static_cast<const RemoteNPC&>(character);
  return npc.hasHost && npc.host.lock().get() == &player;
}

bool takesPart(const RemotePlayer& reporter, const NPC& attacker, const NPC& target) {
  return &attacker == &reporter || &target == &reporter || hostedBy(attacker, reporter) ||
         hostedBy(target, reporter);
}

}  // namespace

void handleCharacterHit(const PacketCharacterHitClient& hit, NetPacketContext& ctx) {
  CharacterManager& characters = CharacterManager::instance();
  const auto reporter = characters.getPlayer(ctx.slot());
  if (!reporter) return;
  const int32_t attackerId = hit.attackerId == -1 ? reporter->id : hit.attackerId;
  // Shared references for the whole run: scripts may remove either.
  const auto attacker = characters.get(attackerId);
  const auto target = characters.get(hit.targetId);
  if (!attacker || !target || attacker->isDead() || !takesPart(*reporter, *attacker, *target)) return;

  if (attacker->kind() == CharacterKind::kPlayer) {
    auto& context = static_cast<RemotePlayer&>(*attacker).context;
    context[RemotePlayer::DAMAGE_CTX] = static_cast<int32_t>(hit.attackContext);
    context[RemotePlayer::EQUIPMENT_CTX] = -1;
  }

  DamageDescription damage(hit.damage);
  if (damage.item_index != -1) {
    if (const jvx::DaedalusItem* item = DaedalusRegistry::findItemByIndex(damage.item_index))
      damage.item_instance = item->name;
  }
  if (worldEvents().onPlayerDamage(target->id, attacker->id, damage)) return;
  // A target the handlers removed takes no damage.
  if (!characters.holds(*target) || target->isDead() || damage.damage == 0) return;

  target->lastAttacker = attacker->id;
  target->setHealth(healthAfterDamage(target->attributes.health, damage.damage));
  target->lastAttacker = -1;

  // A character the health events removed is told nothing more.
  if (!characters.holds(*target)) return;
  if (target->kind() == CharacterKind::kPlayer)
    static_cast<RemotePlayer&>(*target).sync.sendHit(*attacker, damage.toWire());
  else
    static_cast<RemoteNPC&>(*target).sync.trackHealth(target->attributes.health);
}

void registerCharacterHitHandler(PacketHandlerRegistry& registry) { registerHandler(registry, &handleCharacterHit); }

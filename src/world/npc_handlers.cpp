#include "world/npc_handlers.h"

#include <memory>

#include "network/network.h"
#include "world/character_manager.h"
#include "world/client_values.h"
#include "world/npc_hosts.h"
#include "world/packet_handler_registration.h"
#include "world/world_events.h"
#include "world/world_services.h"

namespace {

// The NPC the sender currently hosts under this id, or null: anybody else's
// report about it is ignored. No share is taken (see peekNpc).
RemoteNPC* peekHostedNpc(int32_t npcId, const NetPacketContext& context) {
  const CharacterManager& characters = CharacterManager::instance();
  RemoteNPC* npc = characters.peekNpc(npcId);
  if (!npc || context.slot() >= characters.slots.size()) return nullptr;
  // Its host is the character in the sender's slot itself (the same owner:
  // alive and still there), connected from the sender's address.
  const std::shared_ptr<NPC>& sender = characters.slots[context.slot()];
  if (!sender || npc->host.owner_before(sender) || sender.owner_before(npc->host) ||
      !(sender->getSystemAddress() == context.sender))
    return nullptr;
  return npc;
}

// The same, held: for steps whose events may destroy the NPC.
std::shared_ptr<RemoteNPC> hostedNpc(int32_t npcId, const NetPacketContext& context) {
  if (!peekHostedNpc(npcId, context)) return {};
  return CharacterManager::instance().getNpc(npcId);
}

// Finishes the oldest pending actions up to the reported id, each with the
// report's success; only the action with exactly that id reports it to
// scripts, the older ones report false.
void finishUpTo(RemoteNPC& npc, const NpcFinishedAction& report) {
  NpcActionQueue& queue = npc.actions;
  while (!queue.pending.empty()) {
    if (queue.pending.front().id.value() > report.actionId) return;
    NpcActionHandle handle = queue.popFinished();
    const bool success = report.success != 0;
    int32_t type = -1;
    if (handle.action) {
      type = handle.action->getType();
      handle.action->onFinished(npc, success);
    }
    worldEvents().onNpcActionFinished(npc.id, type, report.actionId, handle.id.value() == report.actionId && success);
  }
}

}  // namespace

void handleNpcState(const PacketNPCStateClient& record, NetPacketContext& context) {
  const uint64_t now = worldNow();
  std::shared_ptr<NetUpdateActionHandlesCommand> command;
  for (const auto& entry : record.entries) {
    // Held across the events below: a handler may destroy the NPC.
    const auto npc = hostedNpc(entry.npcId, context);
    if (!npc) continue;
    if (entry.flags & PacketNPCStateClient::Entry::kWeaponMode) npc->setWeaponMode(entry.weaponMode);
    if (entry.flags & PacketNPCStateClient::Entry::kAnimation) npc->setAni(entry.aniId);
    if (entry.flags & PacketNPCStateClient::Entry::kFinishedActions) {
      for (const NpcFinishedAction& report : entry.finished) finishUpTo(*npc, report);
      if (!command) command = std::make_shared<NetUpdateActionHandlesCommand>();
      command->handles.emplace_back(npc->id, npc->actions.lastId());
    }
    npc->hostUpdateTime = now;
  }
  if (command)
    if (Network* network = worldServices().network) network->postCommand(std::move(command));
}

void handleNpcSync(const PacketNPCSyncClient& record, NetPacketContext& context) {
  // A report with no defined position is malformed as a whole. (An angle is
  // a 16-bit fraction of a turn: every value read is finite.)
  for (const auto& entry : record.entries)
    if (!isFinite(entry.position)) return;
  const uint64_t now = worldNow();
  for (const auto& entry : record.entries) {
    RemoteNPC* npc = peekHostedNpc(entry.npcId, context);  // nothing here raises events
    if (!npc || !npc->spawned || entry.syncGeneration != npc->sync.generation) continue;
    npc->setWaterLevel(entry.waterLevel());
    npc->setAngle(entry.angle);
    npc->setPosition(entry.position);
    npc->hostUpdateTime = now;
  }
}

void registerNpcHandlers(PacketHandlerRegistry& registry) {
  registerHandler(registry, &handleNpcSync);
  registerHandler(registry, &handleNpcState);
}

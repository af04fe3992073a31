#include "world/npc_lifecycle.h"

#include "network/net_commands.h"
#include "network/network.h"
#include "world/after_change.h"
#include "world/character_manager.h"
#include "world/world_services.h"

std::shared_ptr<RemoteNPC> createServerNpc(jvx::DaedalusNPC* instance, const std::string& name,
                                           const std::string& world) {
  CharacterManager& characters = CharacterManager::instance();
  auto npc = characters.createNpc(instance);
  if (!npc) return {};
  WorldServices& services = worldServices();
  // Until it is in the streamer nobody knows of it: a step that fails (memory
  // short) takes it out again, and the caller fails with the world as it was.
  try {
    npc->setName(name);
    npc->setWorld(world);
    auto activate = services.network ? std::make_shared<NetActivateNPCCommand>(npc->id) : nullptr;
    if (services.streamer) services.streamer->add(npc);
    // Posted before the announcement: the network thread must know the slot
    // when the packets that name it go out.
    if (activate) services.network->postCommand(std::move(activate));
  } catch (...) {
    characters.remove(npc->id);
    throw;
  }
  afterChange("Announcing the new NPC ", IdText(npc->id).view(), [&] { npc->sendCreate(); });
  return npc;
}

bool destroyServerNpc(int32_t id) {
  CharacterManager& characters = CharacterManager::instance();
  const auto npc = characters.getNpc(id);  // kept until the removal is announced
  if (!npc) return false;
  WorldServices& services = worldServices();
  // Made before anything changes: without it the NPC stays as it was.
  auto deactivate = services.network ? std::make_shared<NetDeactivateNPCCommand>(id) : nullptr;
  // From here on the NPC goes, whatever telling of it meets: the streamer
  // takes it out even when it cannot tell the network thread.
  if (services.streamer && services.network)
    afterChange("Taking out of the streamer the NPC ", IdText(id).view(),
                [&] { services.streamer->remove(*npc, *services.network, false); });
  if (deactivate) services.network->postCommand(std::move(deactivate));
  characters.remove(id);
  afterChange("Announcing the removal of the NPC ", IdText(id).view(), [&] { npc->sendDestroy(); });
  return true;
}

#include "world/npc_lifecycle.h"

#include "network/net_commands.h"
#include "network/network.h"
#include "world/character_manager.h"
#include "world/world_services.h"

std::shared_ptr<RemoteNPC> createServerNpc(jvx::DaedalusNPC* instance, const std::string& name,
                                           const std::string& world) {
  auto npc = CharacterManager::instance().createNpc(instance);
  if (!npc) return {};
  npc->setName(name);
  npc->setWorld(world);
  WorldServices& services = worldServices();
  // Posted before the announcement: the network thread must know the slot
  // when the packets that name it go out.
  if (services.network) services.network->postCommand(std::make_shared<NetActivateNPCCommand>(npc->id));
  if (services.streamer) services.streamer->add(npc);
  npc->sendCreate();
  return npc;
}

bool destroyServerNpc(int32_t id) {
  CharacterManager& characters = CharacterManager::instance();
  const auto npc = characters.getNpc(id);  // kept until the removal is announced
  if (!npc) return false;
  WorldServices& services = worldServices();
  if (services.streamer && services.network) services.streamer->remove(*npc, *services.network, false);
  if (services.network) services.network->postCommand(std::make_shared<NetDeactivateNPCCommand>(id));
  characters.remove(id);
  npc->sendDestroy();
  return true;
}

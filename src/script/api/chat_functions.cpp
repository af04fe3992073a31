// Chat lines from scripts to players (kChatMessage), as the server or in a
// player's name. Ids that name no joined player send nothing.
#include <memory>
#include <string>

#include "network/network.h"
#include "network/packets/connection_packets.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "world/character_manager.h"
#include "world/world_services.h"

namespace {

constexpr int32_t kServerSender = -1;

using natives::intArg;

std::shared_ptr<RemotePlayer> playerArg(HSQUIRRELVM v, SQInteger idx) {
  return CharacterManager::instance().getPlayer(intArg(v, idx));
}

// The colour's three arguments start at `first`, the text follows them.
PacketChatMessage message(HSQUIRRELVM v, SQInteger first, int32_t sender) {
  PacketChatMessage m;
  m.senderId = sender;
  m.r = static_cast<uint8_t>(intArg(v, first));
  m.g = static_cast<uint8_t>(intArg(v, first + 1));
  m.b = static_cast<uint8_t>(intArg(v, first + 2));
  m.text = sqbind::getStringArg(v, first + 3);
  return m;
}

// to null: every player.
void send(const PacketChatMessage& m, const RemotePlayer* to) {
  Network* network = worldServices().network;
  if (!network) return;
  NetStream s;
  packets::writePacket(s, m);
  if (to)
    network->sendToPlayer(s, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, packets::kChannelChat, *to);
  else
    network->sendToAll(s, netkit::LOW_PRIORITY, netkit::RELIABLE_ORDERED, packets::kChannelChat);
}

SQInteger sendMessageToAll(HSQUIRRELVM v) {
  send(message(v, 2, kServerSender), nullptr);
  return 0;
}

SQInteger sendMessageToPlayer(HSQUIRRELVM v) {
  const auto to = playerArg(v, 2);
  if (to) send(message(v, 3, kServerSender), to.get());
  return 0;
}

SQInteger sendPlayerMessageToPlayer(HSQUIRRELVM v) {
  const auto from = playerArg(v, 2);
  if (!from) return 0;
  const auto to = playerArg(v, 3);
  if (to) send(message(v, 4, from->id), to.get());
  return 0;
}

SQInteger sendPlayerMessageToAll(HSQUIRRELVM v) {
  if (const auto from = playerArg(v, 2)) send(message(v, 3, from->id), nullptr);
  return 0;
}

}  // namespace

void registerChatFunctions(HSQUIRRELVM v) {
  registerFunction(v, "sendMessageToAll", &sqbind::guarded<&sendMessageToAll>, 5, ".nnns");
  registerFunction(v, "sendMessageToPlayer", &sqbind::guarded<&sendMessageToPlayer>, 6, ".nnnns");
  registerFunction(v, "sendPlayerMessageToPlayer", &sqbind::guarded<&sendPlayerMessageToPlayer>, 7, ".nnnnns");
  registerFunction(v, "sendPlayerMessageToAll", &sqbind::guarded<&sendPlayerMessageToAll>, 6, ".nnnns");
}

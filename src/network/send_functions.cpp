/*
 * Hands outgoing bitstreams to the network side as command objects. Each send copies the stream's
 * bytes, priority, reliability and channel into a NetSendPacketCommand or NetSendBroadcastCommand
 * and returns what postCommand reports. Broadcasts build their target list from the player
 * directory, and an empty list posts nothing.
 */
#include "network/network.h"

namespace {
// Shared by the single and broadcast commands, which carry the same priority, reliability, channel
// and payload fields.
template <class Command>
void fill(Command& command, const netkit::BitStream& stream, netkit::PacketPriority p, netkit::PacketReliability r,
          uint8_t channel) {
  command.priority = p;
  command.reliability = r;
  command.channel = channel;
  // A copy: the caller may reuse its stream at once.
  command.payload.assign(stream.data(), stream.bytesUsed());
}
}  // namespace

bool Network::send(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                   const netkit::SystemAddress& to) {
  auto command = std::make_shared<NetSendPacketCommand>();
  command->target = to;
  fill(*command, stream, p, r, channel);
  return postCommand(std::move(command));
}

bool Network::queueBroadcast(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                             std::vector<netkit::SystemAddress>&& targets) {
  // With no targets, nothing is posted and false is returned, which sendToAllExcept also yields
  // when it finds no player.
  if (targets.empty()) return false;
  auto command = std::make_shared<NetSendBroadcastCommand>();
  command->targets = std::move(targets);
  fill(*command, stream, p, r, channel);
  return postCommand(std::move(command));
}

bool Network::sendToAll(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel) {
  // The unassigned address stands for "exclude none" in the check inside sendToAllExcept.
  return sendToAllExcept(stream, p, r, channel, netkit::kUnassignedAddress);
}

bool Network::sendToAllExcept(const netkit::BitStream& stream, Priority p, Reliability r, uint8_t channel,
                              const netkit::SystemAddress& except) {
  // Without a directory no player can be looked up, so nothing is sent and the result is false.
  if (!directory_) return false;
  std::vector<netkit::SystemAddress> targets;
  const uint32_t slots = directory_->playerSlots();
  // Every slot id below playerSlots() is tried. Ids that findPlayer rejects are skipped, and the
  // spawned flag is ignored here, so unspawned players are included.
  for (uint32_t id = 0; id < slots; ++id) {
    netkit::SystemAddress address;
    bool spawned = false;
    if (!directory_->findPlayer(static_cast<int32_t>(id), address, spawned)) continue;
    // A player is never the unassigned address, so sendToAll excludes nobody.
    if (!except.isUnassigned() && address == except) continue;
    targets.push_back(address);
  }
  return queueBroadcast(stream, p, r, channel, std::move(targets));
}

// Appends the player only when findPlayer finds it and reports it spawned; otherwise targets is
// left as it was.
void Network::addSpawnedPlayer(int32_t id, std::vector<netkit::SystemAddress>& targets) const {
  if (!directory_) return;
  netkit::SystemAddress address;
  bool spawned = false;
  if (directory_->findPlayer(id, address, spawned) && spawned) targets.push_back(address);
}

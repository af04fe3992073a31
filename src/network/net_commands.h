#pragma once
// Work that the main thread hands to the network thread: each command is
// made on the main thread, queued, and executed once on the network thread
// at the start of its next period, in queue order.
#include <cstdint>
#include <utility>
#include <vector>

#include "netkit/system_address.h"
#include "network/net_packet_buffer.h"
#include "network/net_thread_state.h"

struct INetCommand {
  virtual ~INetCommand() = default;
  virtual void execute(NetThreadState& state) = 0;
};

// A command about one slot of the table (a player or an NPC id).
struct NetSlotCommand : INetCommand {
  int32_t slot = -1;
  explicit NetSlotCommand(int32_t s) : slot(s) {}
};

// Makes room for the NPC's entry and marks it connected.
struct NetActivateNPCCommand : NetSlotCommand {
  using NetSlotCommand::NetSlotCommand;
  void execute(NetThreadState& state) override;
};

struct NetDeactivateNPCCommand : NetSlotCommand {
  using NetSlotCommand::NetSlotCommand;
  void execute(NetThreadState& state) override;
};

// Ends the network thread's loop after the current period.
struct NetDestroyCommand : INetCommand {
  void execute(NetThreadState& state) override { state.running = false; }
};

struct NetDisconnectCommand : INetCommand {
  netkit::SystemAddress target;
  explicit NetDisconnectCommand(const netkit::SystemAddress& t) : target(t) {}
  void execute(NetThreadState& state) override;
};

struct NetSendBroadcastCommand : INetCommand {
  std::vector<netkit::SystemAddress> targets;
  uint32_t priority = netkit::LOW_PRIORITY;
  uint32_t reliability = netkit::RELIABLE_ORDERED;
  uint8_t channel = 0;
  NetPacketBuffer payload;
  void execute(NetThreadState& state) override;
};

struct NetSendPacketCommand : INetCommand {
  netkit::SystemAddress target;
  uint32_t priority = netkit::LOW_PRIORITY;
  uint32_t reliability = netkit::RELIABLE_ORDERED;
  uint8_t channel = 0;
  NetPacketBuffer payload;
  void execute(NetThreadState& state) override;
};

struct NetSpawnPlayerCommand : NetSlotCommand {
  using NetSlotCommand::NetSlotCommand;
  void execute(NetThreadState& state) override;
};

struct NetUnspawnPlayerCommand : NetSlotCommand {
  using NetSlotCommand::NetSlotCommand;
  void execute(NetThreadState& state) override;
};

struct NetUpdateActionHandlesCommand : INetCommand {
  std::vector<std::pair<int32_t, NpcActionId>> handles;
  void execute(NetThreadState& state) override;
};

struct StreamedUpdate {
  enum Operation : int32_t { kAdd = 0, kRemove = 1 };
  int32_t slot = -1;       // the character whose recipients change
  int32_t operation = kAdd;
  netkit::SystemAddress viewer;  // its system index is the viewing player's slot
};

struct NetUpdateStreamedCommand : INetCommand {
  std::vector<StreamedUpdate> updates;
  void execute(NetThreadState& state) override;
};

struct NetUpdateSyncContextCommand : INetCommand {
  int32_t slot = -1;
  uint8_t context = 0;
  NetUpdateSyncContextCommand(int32_t s, uint8_t c) : slot(s), context(c) {}
  void execute(NetThreadState& state) override;
};

// Names the player whose NPC sync the network thread accepts for an NPC
// (hostSlot -1: nobody). Posted whenever the NPC's host changes.
struct NetUpdateNpcHostCommand : INetCommand {
  int32_t slot = -1;
  int32_t hostSlot = -1;
  NetUpdateNpcHostCommand(int32_t npc, int32_t host) : slot(npc), hostSlot(host) {}
  void execute(NetThreadState& state) override;
};

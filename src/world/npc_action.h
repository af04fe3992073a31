#pragma once
// Queued NPC actions: the interface every action class implements and the
// per-NPC queue of actions with their ids. The action classes themselves
// come with the NPC actions; the character builders need only this.
#include <cstdint>
#include <deque>
#include <memory>

#include "network/net_thread_state.h"

class NPC;
struct PacketNPCActions;

class INPCAction {
 public:
  virtual ~INPCAction() = default;
  virtual uint16_t getType() const = 0;
  // Applies the action's result to the NPC once its host reported it done.
  virtual void onFinished(NPC& npc, bool success) = 0;
  // Appends the action (type and body) to the packet being built.
  virtual void serialize(PacketNPCActions& packet) const = 0;
};

struct NpcActionHandle {
  NpcActionId id;
  std::shared_ptr<INPCAction> action;
};

using NpcActionList = std::deque<NpcActionHandle>;

class NpcActionQueue {
 public:
  // Gives the action the next id and queues it as waiting.
  NpcActionId push(std::shared_ptr<INPCAction> action);
  // Every waiting action, in order, to the end of the pending ones.
  void flush();
  // The oldest pending action, now finished; {-1, empty} when none.
  NpcActionHandle popFinished();
  // Drops both lists; ids are not reused.
  void clear();
  NpcActionId lastId() const { return lastIssued; }
  bool isFinished(NpcActionId id) const { return id.isValid() && lastFinished.value() >= id.value(); }

  NpcActionId lastIssued;
  NpcActionId lastFinished;
  NpcActionList waiting;  // not yet sent to the host
  NpcActionList pending;  // sent, not yet reported finished
};

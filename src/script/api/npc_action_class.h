#pragma once
// Script-defined NPC actions: the registry of script classes derived from
// NpcAction (each gets an action type of 24 and up), the native part of
// NpcAction instances, and the queued action that wraps a script instance.
// Main thread only.
#include <squirrel.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "script/script_args.h"
#include "script/script_holders.h"
#include "world/npc_action.h"

class NetStream;

class NpcActionRegistry {
public:
  static constexpr uint32_t kMaxClasses = 0x4000;
  static constexpr int32_t kFirstType = 24;  // ACTION_SCRIPT

  NpcActionRegistry() = default;
  ~NpcActionRegistry();
  NpcActionRegistry(const NpcActionRegistry&) = delete;
  NpcActionRegistry& operator=(const NpcActionRegistry&) = delete;

  // Gives the class the next index and keeps a reference to it on vm, so no
  // later class can take its identity. False when full or already present.
  bool add(HSQUIRRELVM vm, HSQOBJECT classObject);
  // The class's index, or -1 when it is not registered.
  int32_t find(HSQOBJECT classObject) const;
  uint32_t count() const { return count_; }
  // Lets go of every class before their VM closes; the indices stay taken.
  void releaseClasses();

private:
  uint32_t count_ = 0;
  std::unordered_map<const void*, uint32_t> indices_;
  HSQUIRRELVM vm_ = nullptr;
  std::vector<HSQOBJECT> held_;
};

// The registry the script host was given, or null.
NpcActionRegistry* scriptNpcActionRegistry();

// The native part of every NpcAction instance.
struct SqNpcAction {};

// One queued script action: the instance with its onFinished and
// onSerialize as they were when it was pushed.
class NPCScriptAction final : public INPCAction {
public:
  // Holds the instance at idx of v and its two methods (on the host's VM).
  void bindScriptObject(HSQUIRRELVM v, SQInteger idx);

  uint16_t getType() const override;
  void onFinished(NPC& npc, bool success) override;
  void serialize(PacketNPCActions& packet) const override;

  int32_t classIndex = -1;

private:
  // Calls the held method with the instance as `this` after pushArgs pushed
  // its arguments; `expected` counts `this` (script functions only).
  template <class PushArgs>
  void call(const ScriptFunction& method, SQInteger expected, const char* name, PushArgs pushArgs) const;
  // The data onSerialize writes, on a stream without header.
  bool writeBody(NetStream& body) const;

  ScriptValue object_;
  ScriptFunction onFinished_;
  ScriptFunction onSerialize_;
  mutable bool reported_ = false;  // a problem is logged once per action
};

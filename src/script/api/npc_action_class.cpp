// The NpcAction class, the registry of its script subclasses and the queued
// script action.
#include "script/api/npc_action_class.h"

#include <string>

#include "foundation/logger.h"
#include "network/packets/npc_packets.h"
#include "script/api/packet_class.h"
#include "script/api_registrations.h"
#include "script/binding_class.h"
#include "script/script_host.h"
#include "script/script_reports.h"
#include "world/npc.h"

// ---- Registry ------------------------------------------------------------------

NpcActionRegistry::~NpcActionRegistry() { releaseClasses(); }

bool NpcActionRegistry::add(HSQUIRRELVM vm, HSQOBJECT classObject) {
  if (count_ >= kMaxClasses || !sq_isclass(classObject)) return false;
  if (vm_ && vm_ != vm) {
    // Classes of a VM closed without releaseClasses: gone with it.
    held_.clear();
    indices_.clear();
  }
  if (!indices_.emplace(classObject._unVal.pClass, count_).second) return false;
  vm_ = vm;
  sq_addref(vm, &classObject);
  held_.push_back(classObject);
  ++count_;
  return true;
}

int32_t NpcActionRegistry::find(HSQOBJECT classObject) const {
  if (!sq_isclass(classObject)) return -1;
  auto it = indices_.find(classObject._unVal.pClass);
  return it == indices_.end() ? -1 : static_cast<int32_t>(it->second);
}

void NpcActionRegistry::releaseClasses() {
  if (vm_)
    for (HSQOBJECT& held : held_) sq_release(vm_, &held);
  held_.clear();
  // A freed class's address may come back as another class.
  indices_.clear();
  vm_ = nullptr;
}

NpcActionRegistry* scriptNpcActionRegistry() {
  ScriptHost* host = ScriptHost::instance();
  return host ? host->hooks.npcActionRegistry : nullptr;
}

namespace {

// References outlive the thread (coroutine) a script runs on: they are taken
// and used on the host's VM.
HSQUIRRELVM hostVm(HSQUIRRELVM v) {
  ScriptHost* host = ScriptHost::instance();
  return host && host->vm ? host->vm : v;
}

// `this` is the class being declared, with NpcAction among its bases.
SQInteger inherited(HSQUIRRELVM v) {
  HSQOBJECT cls;
  sq_getstackobj(v, 1, &cls);
  NpcActionRegistry* classes = scriptNpcActionRegistry();
  if (!classes || !classes->add(hostVm(v), cls)) return sq_throwerror(v, "Failed to register NpcAction!");
  return 0;
}

// The instance's member `name` when it is a function, else none.
ScriptFunction methodOf(HSQUIRRELVM v, HSQOBJECT instance, const char* name) {
  const SQInteger top = sq_gettop(v);
  ScriptFunction method;
  sq_pushobject(v, instance);
  sq_pushstring(v, name, -1);
  if (SQ_SUCCEEDED(sq_get(v, -2))) {
    HSQOBJECT f;
    sq_getstackobj(v, -1, &f);
    if (sq_isclosure(f) || sq_isnativeclosure(f)) method = ScriptFunction(hostVm(v), instance, f);
  } else {
    sq_reseterror(v);
  }
  sq_settop(v, top);
  return method;
}

}  // namespace

// ---- The queued action -------------------------------------------------------------

void NPCScriptAction::bindScriptObject(HSQUIRRELVM v, SQInteger idx) {
  HSQOBJECT instance;
  sq_getstackobj(v, idx, &instance);
  object_ = ScriptValue(hostVm(v), instance);
  onFinished_ = methodOf(v, instance, "onFinished");
  onSerialize_ = methodOf(v, instance, "onSerialize");
}

uint16_t NPCScriptAction::getType() const {
  return static_cast<uint16_t>(classIndex + NpcActionRegistry::kFirstType);
}

template <class PushArgs>
void NPCScriptAction::call(const ScriptFunction& method, SQInteger expected, const char* name,
                           PushArgs pushArgs) const {
  HSQUIRRELVM vm = method.vm();
  const SQInteger top = sq_gettop(vm);
  if (sq_isclosure(method.func())) {
    SQInteger params = 0;
    SQInteger freeVars = 0;
    sq_pushobject(vm, method.func());
    sq_getclosureinfo(vm, -1, &params, &freeVars);
    sq_settop(vm, top);
    if (params != expected) {
      sqbind::recordError(vm, sqbind::kWrongParameterCount);
      if (!reported_)
        scriptReportLogger().warn("NpcAction of type ", getType(), ": ", name,
                                  " has the wrong number of parameters; not called");
      reported_ = true;
      return;
    }
  }
  sq_pushobject(vm, method.func());
  sq_pushobject(vm, method.env());
  pushArgs(vm);
  // The host's runtime error handler reports a failure.
  if (SQ_FAILED(sq_call(vm, expected, SQFalse, SQTrue))) {
    sq_getlasterror(vm);
    const SQChar* text = nullptr;
    if (sq_gettype(vm, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text)
      sqbind::recordError(vm, text);
  }
  sq_settop(vm, top);
}

void NPCScriptAction::onFinished(NPC& npc, bool success) {
  if (onFinished_.isNull()) return;
  const int32_t id = npc.id;
  call(onFinished_, 3, "onFinished", [&](HSQUIRRELVM vm) {
    sq_pushinteger(vm, id);
    sq_pushbool(vm, success ? SQTrue : SQFalse);
  });
}

bool NPCScriptAction::writeBody(NetStream& body) const {
  if (onSerialize_.isNull()) return false;
  // The Packet is lent for this call only: a script that keeps it gets an
  // error when it uses it later.
  const LentPacket packet(onSerialize_.vm(), body);
  call(onSerialize_, 2, "onSerialize", [&](HSQUIRRELVM vm) { sq_pushobject(vm, packet.object()); });
  return true;
}

void NPCScriptAction::serialize(PacketNPCActions& packet) const {
  // Every entry carries its type and length: the packet has no count, so an
  // entry without them would shift every later action for the client.
  NetStream body(false);
  const bool written = writeBody(body);
  if (written && packet.addScriptAction(getType(), body)) return;
  if (!reported_)
    scriptReportLogger().warn("NpcAction of type ", getType(),
                              written ? ": onSerialize wrote more than 65535 bytes; sent without data"
                                      : " has no onSerialize; sent without data");
  reported_ = true;
  packet.addScriptAction(getType(), NetStream(false));
}

// ---- Registration ------------------------------------------------------------------------

void registerNpcActionClass(HSQUIRRELVM v) {
  sqbind::Class<SqNpcAction, sqbind::DefaultAllocator>(v, "NpcAction")
      .rawFunc("_inherited", &sqbind::guarded<inherited>, 2)
      .placeInRoot("NpcAction");
}

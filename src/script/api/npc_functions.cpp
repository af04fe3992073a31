// The NPC functions: creating and destroying server-side NPCs, their host,
// their action queue and the actions only NPCs are given. Unknown ids give
// -1, false or null; results are pushed on the calling VM.
#include <memory>
#include <string>

#include "script/api/npc_action_class.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/event_raisers.h"
#include "script/native_support.h"
#include "script/registration.h"
#include "script/script_host.h"
#include "sdk/npc_interface.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/npc_hosts.h"
#include "world/npc_lifecycle.h"
#include "world/world_services.h"

namespace {

using natives::intArg;
using natives::pushBool;
using natives::pushInt;

// The optional bool at idx of a call with `lastIdx` parameters: read only
// when it is the last argument given.
bool optionalFlag(HSQUIRRELVM v, SQInteger lastIdx) { return sq_gettop(v) == lastIdx && sqbind::getBoolArg(v, lastIdx); }

std::shared_ptr<RemoteNPC> npcArg(HSQUIRRELVM v, SQInteger idx) {
  return CharacterManager::instance().getNpc(intArg(v, idx));
}

// The registry index of the class at idx (of the instance at idx when
// `ofInstance`), or -1.
int32_t actionClassIndex(HSQUIRRELVM v, SQInteger idx, bool ofInstance) {
  NpcActionRegistry* classes = scriptNpcActionRegistry();
  if (!classes) return -1;
  const SQInteger top = sq_gettop(v);
  if (ofInstance && SQ_FAILED(sq_getclass(v, idx))) return -1;
  HSQOBJECT cls;
  sq_getstackobj(v, ofInstance ? -1 : idx, &cls);
  sq_settop(v, top);
  return classes->find(cls);
}

SQInteger createNpc(HSQUIRRELVM v) {
  if (sq_gettop(v) > 3) return sq_throwerror(v, sqbind::kWrongParameterCount);
  const std::string name = sqbind::getStringArg(v, 2);
  const std::string instance = sq_gettop(v) == 3 ? sqbind::getStringArg(v, 3) : std::string("PC_HERO");
  const ServerHooks* hooks = ScriptHost::instance() ? &ScriptHost::instance()->hooks : nullptr;
  const std::string world = hooks && hooks->world ? hooks->world() : std::string();
  const auto npc = createServerNpc(DaedalusRegistry::findNpc(instance), name, world);
  if (!npc) return pushInt(v, -1);
  // The NPC exists from here on: the script gets its id whatever its event meets.
  const int32_t id = npc->id;
  events::raiseAfterChange("onNpcCreated", id);
  return pushInt(v, id);
}

SQInteger destroyNpc(HSQUIRRELVM v) {
  const int32_t id = intArg(v, 2);
  if (!destroyServerNpc(id)) return pushBool(v, false);
  // Gone from here on, whatever its event meets.
  events::raiseAfterChange("onNpcDestroyed", id);
  return pushBool(v, true);
}

SQInteger isNpc(HSQUIRRELVM v) { return pushBool(v, npcArg(v, 2) != nullptr); }

SQInteger getNpcHostPlayer(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  const jvx::INPC* host = npc ? npc->facade.getHostPlayer() : nullptr;
  return pushInt(v, host ? host->getId() : -1);
}

SQInteger setNpcHostPlayer(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  if (!npc || !npc->spawned) return pushBool(v, false);
  CharacterManager& characters = CharacterManager::instance();
  const auto player = characters.getPlayer(intArg(v, 3));
  Network* network = worldServices().network;
  if (player && player->spawned && network) {
    // The automatic assignment keeps this host while it sees and reports.
    setNpcHost(NpcHostTimeouts{}, worldNow(), *network, characters, *npc, player);
    npc->hostSetByScript = 1;
  } else {
    // Back to the automatic assignment at its next step.
    npc->hostSetByScript = 0;
  }
  return pushBool(v, true);
}

SQInteger clearNpcActions(HSQUIRRELVM v) {
  if (const auto npc = npcArg(v, 2)) npc->facade.clearActions();
  return 0;
}

SQInteger pushNpcAction(HSQUIRRELVM v) {
  // The class is checked first, whatever the NPC.
  const int32_t index = actionClassIndex(v, 3, true);
  if (index < 0) return sq_throwerror(v, "Given instance must inherit from NpcAction!");
  const auto npc = npcArg(v, 2);
  if (!npc) return pushInt(v, -1);
  auto action = std::make_shared<NPCScriptAction>();
  action->bindScriptObject(v, 3);
  action->classIndex = index;
  // Queued whatever the NPC's health, unlike the built-in actions.
  return pushInt(v, npc->actions.push(std::move(action)).value());
}

SQInteger getNpcActionType(HSQUIRRELVM v) {
  const int32_t index = actionClassIndex(v, 2, false);
  return pushInt(v, index < 0 ? -1 : index + NpcActionRegistry::kFirstType);
}

// {type, id, status}: "waiting" for a sent action, "pending" for an unsent one.
void pushActionDescription(HSQUIRRELVM v, const NpcActionHandle& handle, bool sent) {
  sq_newtable(v);
  natives::setIntSlot(v, "type", handle.action ? handle.action->getType() : -1);
  natives::setIntSlot(v, "id", handle.id.value());
  natives::setStringSlot(v, "status", sent ? "waiting" : "pending");
}

SQInteger getNpcAction(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  // The index is not cut to 32 bits: 2^32 is beyond the queue, not entry 0.
  const SQInteger index = sqbind::getInt64Arg(v, 3);
  if (!npc || index < 0) return natives::pushNull(v);
  const NpcActionQueue& queue = npc->actions;
  const auto at = static_cast<uint64_t>(index);
  if (at < queue.pending.size()) {
    pushActionDescription(v, queue.pending[at], true);
  } else if (at - queue.pending.size() < queue.waiting.size()) {
    pushActionDescription(v, queue.waiting[at - queue.pending.size()], false);
  } else {
    sq_pushnull(v);
  }
  return 1;
}

SQInteger getNpcActions(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  if (!npc) return natives::pushNull(v);
  sq_newarray(v, 0);
  for (const bool sent : {true, false}) {
    for (const NpcActionHandle& handle : sent ? npc->actions.pending : npc->actions.waiting) {
      pushActionDescription(v, handle, sent);
      sq_arrayappend(v, -2);
    }
  }
  return 1;
}

SQInteger getNpcActionsCount(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  return pushInt(v, npc ? static_cast<int32_t>(npc->actions.pending.size() + npc->actions.waiting.size()) : -1);
}

SQInteger getNpcLastActionId(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  return pushInt(v, npc ? npc->actions.lastId().value() : -1);
}

SQInteger isNpcActionFinished(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  return pushBool(v, npc && npc->actions.isFinished(NpcActionId(intArg(v, 3))));
}

jvx::INPC* targetArg(HSQUIRRELVM v, SQInteger idx) {
  const auto target = CharacterManager::instance().get(intArg(v, idx));
  return target ? target->getSdkInterface() : nullptr;
}

SQInteger npcAttackMelee(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  jvx::INPC* target = targetArg(v, 3);
  if (npc && target)
    npc->facade.attackMelee(target, intArg(v, 4), static_cast<uint8_t>(intArg(v, 5)), optionalFlag(v, 6));
  return 0;
}

// npcAttackRanged and npcSpellCast: (npc, target[, flag]).
template <void (NpcFacade::*Op)(jvx::INPC*, bool)>
SQInteger targetAction(HSQUIRRELVM v) {
  const auto npc = npcArg(v, 2);
  jvx::INPC* target = targetArg(v, 3);
  if (npc && target) (npc->facade.*Op)(target, optionalFlag(v, 4));
  return 0;
}

SQInteger npcUseClosestMob(HSQUIRRELVM v) {
  if (const auto npc = npcArg(v, 2)) npc->facade.useClosestMob(sqbind::getStringArg(v, 3), intArg(v, 4));
  return 0;
}

}  // namespace

void registerNpcFunctions(HSQUIRRELVM v) {
  using sqbind::guarded;
  registerFunction(v, "createNpc", &guarded<createNpc>, -2, ".ss");
  registerFunction(v, "destroyNpc", &guarded<destroyNpc>, 2, ".n");
  registerFunction(v, "isNpc", &guarded<isNpc>, 2, ".n");
  registerFunction(v, "getNpcHostPlayer", &guarded<getNpcHostPlayer>, 2, ".n");
  registerFunction(v, "setNpcHostPlayer", &guarded<setNpcHostPlayer>, 3, ".nn");
  registerFunction(v, "clearNpcActions", &guarded<clearNpcActions>, 2, ".n");
  registerFunction(v, "pushNpcAction", &guarded<pushNpcAction>, 3, ".nx");
  registerFunction(v, "getNpcActionType", &guarded<getNpcActionType>, 2, ".y");
  registerFunction(v, "getNpcAction", &guarded<getNpcAction>, 3, ".nn");
  registerFunction(v, "getNpcActions", &guarded<getNpcActions>, 2, ".n");
  registerFunction(v, "getNpcActionsCount", &guarded<getNpcActionsCount>, 2, ".n");
  registerFunction(v, "getNpcLastActionId", &guarded<getNpcLastActionId>, 2, ".n");
  registerFunction(v, "isNpcActionFinished", &guarded<isNpcActionFinished>, 3, ".nn");
  registerFunction(v, "npcAttackMelee", &guarded<npcAttackMelee>, -5, ".nnnnb");
  registerFunction(v, "npcAttackRanged", &guarded<targetAction<&NpcFacade::attackRanged>>, -3, ".nnb");
  registerFunction(v, "npcSpellCast", &guarded<targetAction<&NpcFacade::spellCast>>, -3, ".nnb");
  registerFunction(v, "npcUseClosestMob", &guarded<npcUseClosestMob>, 4, ".nsn");
}

// A player's connection: whether an id is taken, the client's address and
// identifiers, ping, kicks and bans. The ban list belongs to the server core
// and is reached through the host's hooks.
#include "network/network.h"
#include "script/api/player_connection.h"
#include "script/api/player_function_support.h"
#include "script/api/player_natives.h"
#include "script/script_host.h"
#include "world/character_manager.h"
#include "world/after_change.h"
#include "world/connection_handlers.h"
#include "world/world_services.h"

void dropPlayer(const RemotePlayer& player, const PacketConnectionResult& result) {
  Network* network = worldServices().network;
  if (!network) return;
  const packets::Delivery& d = packets::delivery::kConnectionRefused;
  // The player goes whatever telling it why meets (the disconnection itself
  // is asked for again once there is memory).
  afterChange("Telling the dropped player ", IdText(player.id).view(), [&] {
    sendConnectionResult(*network, result, d.priority, d.reliability, d.channel, player.getSystemAddress());
  });
  network->disconnect(player.getSystemAddress());
}

PacketConnectionResult kickedResult(const std::string& reason) {
  PacketConnectionResult result;
  result.result = PacketConnectionResult::kKicked;
  result.kicked.reason = reason;
  return result;
}

PacketConnectionResult bannedResult(uint32_t expiry, const std::string& reason) {
  PacketConnectionResult result;
  result.result = PacketConnectionResult::kBanned;
  result.banned.expiry = expiry;
  result.banned.reason = reason;
  return result;
}

namespace playerapi {

namespace {

const ServerHooks& hooks() {
  static const ServerHooks kNone;
  ScriptHost* host = ScriptHost::instance();
  return host ? host->hooks : kNone;
}

// A client text of a player, or `missing` for an id that names no player.
template <std::string ClientInfo::*Field>
SQInteger clientText(HSQUIRRELVM v, bool missingIsNull) {
  const Player p = playerArg(v);
  if (!p) {
    if (missingIsNull) return pushNull(v);
    pushString(v, std::string());
    return 1;
  }
  pushString(v, p->getClientInfo().*Field);
  return 1;
}

}  // namespace

SQInteger isPlayerConnected(HSQUIRRELVM v) {
  sq_pushbool(v, CharacterManager::instance().get(intArg(v, 2)) ? SQTrue : SQFalse);
  return 1;
}

SQInteger getPlayerIP(HSQUIRRELVM v) {
  const Player p = playerArg(v);
  if (!p) return pushNull(v);
  pushString(v, p.record->getSystemAddress().ipText());
  return 1;
}

SQInteger getPlayerMacAddr(HSQUIRRELVM v) { return clientText<&ClientInfo::mac>(v, true); }
SQInteger getPlayerSerial(HSQUIRRELVM v) { return clientText<&ClientInfo::serial>(v, false); }
SQInteger getPlayerUID(HSQUIRRELVM v) { return clientText<&ClientInfo::uid>(v, false); }

SQInteger kick(HSQUIRRELVM v) {
  if (tooManyArgs(v, 3)) return SQ_ERROR;
  const std::string reason = sq_gettop(v) >= 3 ? stringArg(v, 3) : std::string();
  if (const Player p = playerArg(v)) dropPlayer(*p.record, kickedResult(reason));
  return 0;
}

// The player is disconnected even when the list refuses the ban.
SQInteger ban(HSQUIRRELVM v) {
  if (tooManyArgs(v, 4)) return SQ_ERROR;
  const int32_t minutes = sq_gettop(v) >= 3 ? intArg(v, 3) : 0;
  const std::string reason = sq_gettop(v) >= 4 ? stringArg(v, 4) : std::string();
  const Player p = playerArg(v);
  if (!p) return 0;
  const uint32_t expiry = hooks().banPlayer ? hooks().banPlayer(*p.record, minutes, reason) : 0;
  dropPlayer(*p.record, bannedResult(expiry, reason));
  return 0;
}

SQInteger addBan(HSQUIRRELVM v) {
  if (hooks().addBan) return hooks().addBan(v);
  sq_pushbool(v, SQFalse);
  return 1;
}

SQInteger removeBan(HSQUIRRELVM v) {
  if (tooManyArgs(v, 3)) return SQ_ERROR;
  if (hooks().removeBan) return hooks().removeBan(v);
  sq_pushinteger(v, 0);
  return 1;
}

SQInteger getBans(HSQUIRRELVM v) {
  if (hooks().getBans) return hooks().getBans(v);
  sq_newarray(v, 0);
  return 1;
}

}  // namespace playerapi

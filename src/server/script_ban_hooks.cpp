#include "server/script_ban_hooks.h"

#include "script/api/player_connection.h"
#include "server/script_server_events.h"
#include "world/character_manager.h"

Ban Ban::fromPlayer(const RemotePlayer& player) {
  Ban ban;
  ban.name = player.name;
  ban.ip = player.getSystemAddress().ipText();
  ban.mac = player.clientInfo.mac;
  ban.serial = player.clientInfo.serial;
  ban.uid = player.clientInfo.uid;
  return ban;
}

namespace {

constexpr const char* kEmptyBan = "at least one primitive property is required";

// Every connected player whom any stored ban names is dropped with the
// given ban's end and reason.
void dropBannedPlayers(const BanList& list, const Ban& added) {
  const auto players = CharacterManager::instance().players;  // a drop may change the list
  for (const auto& player : players) {
    if (player && list.findAny(Ban::fromPlayer(*player)))
      dropPlayer(*player, bannedResult(added.timestamp, added.reason));
  }
}

}  // namespace

void connectScriptBanHooks(ServerHooks& hooks, BanList& list) {
  hooks.banPlayer = [&list](const RemotePlayer& player, int32_t minutes, const std::string& reason) {
    Ban ban = Ban::fromPlayer(player);
    ban.timestamp = minutes > 0 ? banExpiry(wallClockSeconds(), static_cast<uint64_t>(minutes)) : 0;
    ban.reason = reason;
    list.add(ban);
    return ban.timestamp;
  };
  hooks.addBan = [&list](HSQUIRRELVM v) -> SQInteger {
    const Ban ban = tableToBan(v, 2);
    if (ban.isEmpty()) return sq_throwerror(v, kEmptyBan);
    const bool added = list.add(ban);
    if (added) dropBannedPlayers(list, ban);
    sq_pushbool(v, added ? SQTrue : SQFalse);
    return 1;
  };
  hooks.removeBan = [&list](HSQUIRRELVM v) -> SQInteger {
    SQBool firstOnly = SQFalse;
    if (sq_gettop(v) >= 3) sq_tobool(v, 3, &firstOnly);
    const Ban query = tableToBan(v, 2);
    if (query.isEmpty()) return sq_throwerror(v, kEmptyBan);
    sq_pushinteger(v, static_cast<SQInteger>(list.remove(query, firstOnly != SQFalse)));
    return 1;
  };
  hooks.getBans = [&list](HSQUIRRELVM v) -> SQInteger {
    const std::vector<Ban> bans = list.bans;  // a copy, as handlers see it
    sq_newarray(v, 0);
    for (const Ban& ban : bans) {
      banToTable(v, ban);
      sq_arrayappend(v, -2);
    }
    return 1;
  };
}

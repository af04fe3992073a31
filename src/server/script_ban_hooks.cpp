#include "server/script_ban_hooks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "script/api/player_connection.h"
#include "script/script_interrupts.h"
#include "server/script_server_events.h"
#include "world/after_change.h"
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

// A key as a message shows it: its NUL bytes written as "\0".
std::string shownKey(const SQChar* key, SQInteger size) {
  std::string shown;
  for (SQInteger i = 0; i < size; ++i) shown += key[i] == '\0' ? std::string("\\0") : std::string(1, key[i]);
  return shown;
}

// Why the ban table at `idx` holds something the ban file cannot give back
// after a restart, or "": a timestamp outside the seconds a ban holds, a
// meta key with a NUL byte (cut at it), a meta integer wider than 32 bits
// (cut), or a meta float that is not finite (JSON has no such number). A
// removal is refused over such a timestamp, key or integer too: cut, it
// would name another ban; a float that is not finite matches nothing.
std::string unstorableBan(HSQUIRRELVM v, SQInteger idx, bool adding) {
  std::string problem;
  const SQInteger top = sq_gettop(v);
  sq_pushstring(v, "timestamp", -1);
  SQInteger timestamp = 0;
  if (SQ_SUCCEEDED(sq_rawget(v, idx)) && sq_gettype(v, -1) == OT_INTEGER &&
      SQ_SUCCEEDED(sq_getinteger(v, -1, &timestamp)) && (timestamp < 0 || timestamp > SQInteger{0xFFFFFFFF}))
    problem = timestampUnkept(std::to_string(timestamp));
  sq_settop(v, top);
  sq_pushstring(v, "meta", -1);
  if (problem.empty() && SQ_SUCCEEDED(sq_rawget(v, idx)) && sq_gettype(v, -1) == OT_TABLE) {
    sq_pushnull(v);
    while (problem.empty() && SQ_SUCCEEDED(sq_next(v, -2))) {
      const SQChar* key = nullptr;
      SQInteger size = 0;
      if (sq_gettype(v, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstringandsize(v, -2, &key, &size))) {
        SQFloat f = 0;
        SQInteger i = 0;
        if (std::char_traits<SQChar>::length(key) != static_cast<size_t>(size))
          problem = "the meta key \"" + shownKey(key, size) + "\" holds a NUL byte, which a ban cannot keep";
        else if (adding && sq_gettype(v, -1) == OT_FLOAT && SQ_SUCCEEDED(sq_getfloat(v, -1, &f)) && !std::isfinite(f))
          problem = "the meta value \"" + shownKey(key, size) + "\" is not a finite number, which a ban cannot keep";
        else if (sq_gettype(v, -1) == OT_INTEGER && SQ_SUCCEEDED(sq_getinteger(v, -1, &i)) &&
                 (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()))
          problem = metaIntegerUnkept(shownKey(key, size), std::to_string(i));
      }
      sq_pop(v, 2);
    }
  }
  sq_settop(v, top);
  return problem;
}

// Every connected player whom the new ban names is dropped with its end and
// reason (only that ban is looked at: the whole list per player would hold
// the main loop in proportion to players times bans).
void dropBannedPlayers(const Ban& added) {
  const auto players = CharacterManager::instance().players;  // a drop may change the list
  for (const auto& player : players) {
    if (player && sharesAnyText(added, Ban::fromPlayer(*player)))
      dropPlayer(*player, bannedResult(added.timestamp, added.reason));
  }
}

}  // namespace

void connectScriptBanHooks(ServerHooks& hooks, BanList& list) {
  // A long removeBan with handlers ends when the server is asked to stop.
  list.setStopCheck([] { return script_interrupts::stopRequested(); });
  hooks.banPlayer = [&list](const RemotePlayer& player, int32_t minutes, const std::string& reason) {
    Ban ban = Ban::fromPlayer(player);
    ban.timestamp = minutes > 0 ? banExpiry(wallClockSeconds(), static_cast<uint64_t>(minutes)) : 0;
    ban.reason = reason;
    list.add(ban);
    return ban.timestamp;
  };
  hooks.addBan = [&list](HSQUIRRELVM v) -> SQInteger {
    if (const std::string problem = unstorableBan(v, 2, true); !problem.empty())
      return sq_throwerror(v, problem.c_str());
    const Ban ban = tableToBan(v, 2);
    if (ban.isEmpty()) return sq_throwerror(v, kEmptyBan);
    const bool added = list.add(ban);
    // The ban is stored: the call says so whatever dropping the players meets.
    if (added) afterChange("Dropping the players named by a new ban", "", [&] { dropBannedPlayers(ban); });
    sq_pushbool(v, added ? SQTrue : SQFalse);
    return 1;
  };
  hooks.removeBan = [&list](HSQUIRRELVM v) -> SQInteger {
    SQBool firstOnly = SQFalse;
    if (sq_gettop(v) >= 3) sq_tobool(v, 3, &firstOnly);
    if (const std::string problem = unstorableBan(v, 2, false); !problem.empty())
      return sq_throwerror(v, problem.c_str());
    const Ban query = tableToBan(v, 2);
    if (query.isEmpty()) return sq_throwerror(v, kEmptyBan);
    sq_pushinteger(v, static_cast<SQInteger>(list.remove(query, firstOnly != SQFalse)));
    return 1;
  };
  hooks.getBans = [&list](HSQUIRRELVM v) -> SQInteger {
    const std::vector<Ban> bans = list.bans();  // a copy, as handlers see it
    sq_newarray(v, 0);
    for (const Ban& ban : bans) {
      banToTable(v, ban);
      sq_arrayappend(v, -2);
    }
    return 1;
  };
}

#include "server/script_server_events.h"

#include "script/event_raisers.h"

namespace {

void setString(HSQUIRRELVM v, const char* key, const std::string& value) {
  if (value.empty()) return;
  sq_pushstring(v, key, -1);
  sq_pushstring(v, value.data(), static_cast<SQInteger>(value.size()));
  sq_newslot(v, -3, SQFalse);
}

bool raiseBan(const char* name, const Ban& ban) {
  EventManager* manager = events::activeManager(name);
  if (!manager) return false;
  HSQUIRRELVM v = ScriptHost::instance()->vm;
  ScriptArgs args;
  args.pushRootTable(v);
  banToTable(v, ban);
  HSQOBJECT table;
  sq_getstackobj(v, -1, &table);
  args.pushObject(v, table);
  sq_poptop(v);
  return manager->callEvent(name, args);
}

}  // namespace

void banToTable(HSQUIRRELVM v, const Ban& ban) {
  sq_newtable(v);
  setString(v, "serial", ban.serial);
  setString(v, "mac", ban.mac);
  setString(v, "ip", ban.ip);
  setString(v, "name", ban.name);
  setString(v, "reason", ban.reason);
  if (ban.timestamp != 0) {
    sq_pushstring(v, "timestamp", -1);
    sq_pushinteger(v, static_cast<SQInteger>(ban.timestamp));
    sq_newslot(v, -3, SQFalse);
  }
  if (!ban.meta.empty()) {
    sq_pushstring(v, "meta", -1);
    sq_newtable(v);
    for (const auto& [key, value] : ban.meta) {
      sq_pushstring(v, key.data(), static_cast<SQInteger>(key.size()));
      if (const auto* s = std::get_if<std::string>(&value))
        sq_pushstring(v, s->data(), static_cast<SQInteger>(s->size()));
      else if (const auto* f = std::get_if<float>(&value))
        sq_pushfloat(v, *f);
      else if (const auto* i = std::get_if<int32_t>(&value))
        sq_pushinteger(v, *i);
      else
        sq_pushbool(v, std::get<bool>(value) ? SQTrue : SQFalse);
      sq_newslot(v, -3, SQFalse);
    }
    sq_newslot(v, -3, SQFalse);
  }
}

Ban tableToBan(HSQUIRRELVM v, SQInteger idx) {
  if (idx < 0) idx = sq_gettop(v) + idx + 1;
  Ban ban;
  const SQInteger top = sq_gettop(v);
  auto read = [&](const char* key) -> bool {
    sq_settop(v, top);
    sq_pushstring(v, key, -1);
    if (SQ_FAILED(sq_rawget(v, idx))) {
      sq_settop(v, top);
      return false;
    }
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    const SQChar* s = nullptr;
    SQInteger n = 0;
    if (read(key) && sq_gettype(v, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstringandsize(v, -1, &s, &n)))
      out.assign(s, static_cast<size_t>(n));
  };
  text("name", ban.name);
  text("ip", ban.ip);
  text("mac", ban.mac);
  text("serial", ban.serial);
  text("uid", ban.uid);
  text("reason", ban.reason);
  if (read("timestamp") && sq_gettype(v, -1) == OT_INTEGER) {
    SQInteger t = 0;
    sq_getinteger(v, -1, &t);
    ban.timestamp = static_cast<uint32_t>(static_cast<uint64_t>(t));
  }
  if (read("meta") && sq_gettype(v, -1) == OT_TABLE) {
    sq_pushnull(v);
    while (SQ_SUCCEEDED(sq_next(v, -2))) {
      const SQChar* key = nullptr;
      if (sq_gettype(v, -2) == OT_STRING && SQ_SUCCEEDED(sq_getstring(v, -2, &key))) {
        switch (sq_gettype(v, -1)) {
          case OT_BOOL: {
            SQBool b = SQFalse;
            sq_getbool(v, -1, &b);
            ban.meta[key] = b != SQFalse;
            break;
          }
          case OT_INTEGER: {
            SQInteger i = 0;
            sq_getinteger(v, -1, &i);
            ban.meta[key] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i)));
            break;
          }
          case OT_FLOAT: {
            SQFloat f = 0;
            sq_getfloat(v, -1, &f);
            ban.meta[key] = f;
            break;
          }
          case OT_STRING: {
            const SQChar* s = nullptr;
            SQInteger n = 0;
            sq_getstringandsize(v, -1, &s, &n);
            ban.meta[key] = std::string(s, static_cast<size_t>(n));
            break;
          }
          default: break;
        }
      }
      sq_pop(v, 2);
    }
  }
  sq_settop(v, top);
  return ban;
}

void ScriptServerEvents::onInit() { events::onInit(); }
void ScriptServerEvents::onExit() { events::onExit(); }
void ScriptServerEvents::onTime(int32_t day, int32_t hour, int32_t minute) { events::onTime(day, hour, minute); }
bool ScriptServerEvents::onBan(const Ban& ban) { return raiseBan("onBan", ban); }
bool ScriptServerEvents::onUnban(const Ban& ban) { return raiseBan("onUnban", ban); }

ScriptServerEvents& scriptServerEvents() {
  static ScriptServerEvents events;
  return events;
}

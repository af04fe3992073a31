#pragma once
// What the script API needs of the server core, which sits above the script
// layer: the server fills these in before the script host starts. An empty
// hook makes its script function return its neutral value.
#include <cstdint>
#include <functional>
#include <string>

#include <squirrel.h>

class NpcActionRegistry;
class RemotePlayer;

struct ScriptGameTime {
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
};

struct ServerHooks {
  std::function<int32_t()> maxSlots;
  std::function<int32_t()> playersCount;
  std::function<std::string()> hostname;
  std::function<std::string()> description;
  std::function<bool(const std::string&)> setDescription;
  std::function<std::string()> world;
  std::function<bool(const std::string&)> setWorld;
  std::function<bool()> isPublic;
  std::function<void(bool)> setPublic;
  std::function<ScriptGameTime()> time;
  std::function<void(int32_t day, int32_t hour, int32_t minute)> setTime;
  std::function<float()> dayLength;
  std::function<void(float ms)> setDayLength;
  std::function<void(const std::string&)> logToFile;
  std::function<void(int32_t code)> exit;
  // Hot reload: a changed client script's path and content to every player
  // in the game, and the rebuild of the client content cache from the
  // client scripts' kept texts (a failure is reported and the last one built
  // stays served; a shortage throws).
  std::function<void(const std::string& path, const std::string& content)> sendClientScript;
  std::function<void()> rebuildScriptCache;
  // The script NPC-action classes; null refuses their declaration.
  NpcActionRegistry* npcActionRegistry = nullptr;
  // Bans: the ban list and a ban's script table belong to the server core.
  // banPlayer offers the player's ban for `minutes` (0 or less: for ever) to
  // the list and answers its expiry; the others are the bodies of the script
  // functions addBan, removeBan and getBans, their arguments on the stack.
  std::function<uint32_t(const RemotePlayer& player, int32_t minutes, const std::string& reason)> banPlayer;
  std::function<SQInteger(HSQUIRRELVM v)> addBan;
  std::function<SQInteger(HSQUIRRELVM v)> removeBan;
  std::function<SQInteger(HSQUIRRELVM v)> getBans;
};

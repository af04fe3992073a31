#pragma once
// The server events raised as script events: installed over the no-handler
// default while the script host runs.
#include <squirrel.h>

#include "server/ban_list.h"
#include "server/server_events.h"

class ScriptServerEvents : public ServerEvents {
public:
  void onInit() override;
  void onExit() override;
  void onTime(int32_t day, int32_t hour, int32_t minute) override;
  bool onBan(const Ban& ban) override;
  bool onUnban(const Ban& ban) override;
};

// The one instance the server installs while its script host runs.
ScriptServerEvents& scriptServerEvents();

// A ban as a script table (pushed), and a script table (at idx) as a ban.
void banToTable(HSQUIRRELVM v, const Ban& ban);
Ban tableToBan(HSQUIRRELVM v, SQInteger idx);

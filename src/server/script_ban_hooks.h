#pragma once
// The script ban functions' share of the server core: a connected player's
// ban, and the list's bans to and from script tables.
#include "script/server_hooks.h"
#include "server/ban_list.h"

// Fills the ban hooks with functions over `list`, which must outlive them.
void connectScriptBanHooks(ServerHooks& hooks, BanList& list);

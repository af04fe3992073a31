// With spawn_on_join.nut: "/npcs" creates ten NPCs beside the origin. When
// the streamer spawns one of them for a player, the handler works for a few
// milliseconds, then makes that player the NPC's host (inside the world
// step, like a game mode with real work to do). Host changes are printed
// with the server's getTickCount; "/hosts" prints each NPC's host.
::npcs <- [];

// Busy until the clock has moved on by `ms` (a condition, not a sleep).
function busy(ms) {
  local start = getTickCount();
  while (((getTickCount() - start) & 0xFFFFFFFF) < ms) {}
}

addEventHandler("onPlayerCommand", function(pid, command, params) {
  if (command == "npcs") {
    for (local i = 0; i < 10; ++i) {
      local npc = createNpc("Helper " + i);
      setPlayerPosition(npc, 100 + i * 10, 0, 0);
      spawnPlayer(npc);
      ::npcs.push(npc);
    }
    print("npcs created");
  } else if (command == "hosts") {
    local hosts = "";
    foreach (npc in ::npcs) hosts += " " + getNpcHostPlayer(npc);
    print("hosts:" + hosts);
  }
});

addEventHandler("onPlayerSpawnForPlayer", function(viewer, id) {
  if (!isNpc(id)) return;
  busy(3);
  setNpcHostPlayer(id, viewer);
});

addEventHandler("onNpcChangeHostPlayer", @(id, host, old)
    print("host of " + id + ": " + old + " -> " + host + " at " + getTickCount()));

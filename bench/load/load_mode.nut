// The load test's game mode. run.sh lists a settings script before this one
// that sets LOAD_CLIENTS and LOAD_NPCS. Every joining player is spawned; the
// NPCs stand on the players' grid as the driver lays it out (20 m apart,
// each NPC 3 to 12 m beside a player), so the nearest player hosts each.
// Chat reaches the event and goes no further.

local side = 1;
while (side * side < LOAD_CLIENTS) ++side;
const kSpacing = 2000.0;

addEventHandler("onInit", function() {
  for (local k = 0; k < LOAD_NPCS; ++k) {
    local home = k % LOAD_CLIENTS;
    local ring = k / LOAD_CLIENTS;
    local x = (home % side) * kSpacing + 300.0 * (1 + ring % 4);
    local z = (home / side) * kSpacing + (ring % 2 ? 300.0 : -300.0);
    local id = createNpc("Load NPC " + k);
    setPlayerPosition(id, x, 0, z);
    spawnPlayer(id);
  }
  print("[load] " + LOAD_NPCS + " NPCs created");
});

addEventHandler("onPlayerJoin", function(pid) {
  spawnPlayer(pid);
});

addEventHandler("onPlayerMessage", function(pid, text) {
});

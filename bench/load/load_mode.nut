// The game mode of the load benchmark. bench/load/run.sh loads it after a
// line of its own that sets ::loadClients and ::loadNpcs. The players'
// places lie on a square grid by id, 20 m apart; the NPCs are created at
// start around those places, as a game mode creates its NPCs, and each
// joining player is spawned at its place. load_bench.cpp knows the grid.
const kSpacing = 2000.0;

function homeOf(index) {
  local side = ceil(sqrt(::loadClients.tofloat())).tointeger();
  return {x = (index % side) * kSpacing, z = (index / side) * kSpacing};
}

addEventHandler("onInit", function() {
  local created = 0;
  for (local k = 0; k < ::loadNpcs; ++k) {
    // Rings of NPCs beside the places, 3 to 12 m off.
    local at = homeOf(k % ::loadClients);
    local ring = k / ::loadClients;
    local npc = createNpc("NPC");
    if (npc < 0) break;
    setPlayerPosition(npc, at.x + 300.0 * (1 + ring % 4), 0, at.z + (ring % 2 ? 300.0 : -300.0));
    spawnPlayer(npc);
    ++created;
  }
  print("[load] NPCs created: " + created);
});

addEventHandler("onPlayerJoin", function(pid) {
  local at = homeOf(pid);
  setPlayerPosition(pid, at.x, 0, at.z);
  spawnPlayer(pid);
});

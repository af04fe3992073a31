// /npc: a wolf that follows its player. Server-side NPCs are created and
// destroyed by scripts, and one player's game (the NPC's host) runs them.
// Players and NPCs share one id space, so the player functions
// (setPlayerPosition, spawnPlayer, ...) work on NPC ids too.

local companions = {};  // player id -> NPC id

commands.npc <- function(pid, params) {
  if (pid in companions) {
    tell(pid, "Your wolf is already with you.");
    return;
  }
  // The instance name comes from the data files (data/instances.xml).
  local npc = createNpc("Wolf", "WOLF");
  if (npc == -1) {
    tell(pid, "No wolf could be found.");
    return;
  }
  local at = getPlayerPosition(pid);
  setPlayerPosition(npc, at.x + 150, at.y, at.z);
  spawnPlayer(npc);
  // Without this the nearest player would host it; its owner's game should.
  setNpcHostPlayer(npc, pid);
  companions[pid] <- npc;
  tell(pid, "A wolf joins you.");
};

// Twice a second, a wolf more than 5 m behind its player is put next to
// them again (the host's game moves it in between).
setTimer(function() {
  foreach (pid, npc in companions) {
    local owner = getPlayerPosition(pid);
    local wolf = getPlayerPosition(npc);
    if (owner != null && wolf != null && owner.distance(wolf) > 500)
      setPlayerPosition(npc, owner.x + 150, owner.y, owner.z);
  }
}, 500, 0);

// A companion leaves with its player. Forgotten first: a destroy that
// fails (memory short) leaves no wolf to the next player on this id.
addEventHandler("onPlayerDisconnect", function(pid, reason) {
  if (pid in companions) {
    local npc = companions[pid];
    delete companions[pid];
    destroyNpc(npc);
  }
});

// Wolf A dies at start-up and comes back 100 ms later; its respawn handler
// works for a few milliseconds, then kills wolf B (respawn time 5 s). B is
// created after A, so the same respawn pass comes to it after A's handler.
// Both moments of B are printed with the server's getTickCount.
::wolfA <- -1;
::wolfB <- -1;

// Busy until the clock has moved on by `ms` (a condition, not a sleep).
function busy(ms) {
  local start = getTickCount();
  while (((getTickCount() - start) & 0xFFFFFFFF) < ms) {}
}

addEventHandler("onInit", function() {
  ::wolfA = createNpc("Wolf A");
  ::wolfB = createNpc("Wolf B");
  setPlayerRespawnTime(::wolfA, 100);
  setPlayerRespawnTime(::wolfB, 5000);
  setPlayerHealth(::wolfA, 0);
});

addEventHandler("onPlayerRespawn", function(id) {
  if (id == ::wolfA) {
    busy(3);
    local before = getTickCount();
    setPlayerHealth(::wolfB, 0);
    print("wolf B killed at " + before);
  } else if (id == ::wolfB) {
    print("wolf B respawned at " + getTickCount());
  }
});

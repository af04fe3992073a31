// Joining players. A player who has downloaded the content and is ready
// raises onPlayerJoin; until a script spawns them they see nothing.

// Every player starts at this waypoint of the world's waypoint graph
// (data/newworld.xml, listed as <wayfile> in config.xml).
const SPAWN_WAYPOINT = "NW_CITY_ENTRANCE_01";

addEventHandler("onPlayerJoin", function(pid) {
  // getWaypoint gives the waypoint's position as a Vec3 (null if unknown).
  local spot = getWaypoint(getServerWorld(), SPAWN_WAYPOINT);
  if (spot != null)
    setPlayerPosition(pid, spot.x, spot.y, spot.z);
  spawnPlayer(pid);

  local name = getPlayerName(pid);
  tell(pid, "Welcome to " + getHostname() + ", " + name + "! Type /help for the commands.");
  announce(name + " joined the game.");
});

// The reason is one of the constants DISCONNECTED, LOST_CONNECTION and
// HAS_CRASHED. The player is still known here, so the name can be read.
addEventHandler("onPlayerDisconnect", function(pid, reason) {
  local how = "left";
  if (reason == LOST_CONNECTION)
    how = "lost the connection";
  else if (reason == HAS_CRASHED)
    how = "crashed";
  announce(getPlayerName(pid) + " " + how + ".");
});

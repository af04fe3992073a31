// Chat commands. When a player types "/time 21 30", onPlayerCommand gets
// the player's id, the command word and the rest of the line. Commands are
// functions in this table, keyed by their word; companions.nut and
// weather.nut add theirs.
commands <- {};

addEventHandler("onPlayerCommand", function(pid, command, params) {
  local word = command.tolower();
  if (word.len() > 1 && word[0] == '/')
    word = word.slice(1);
  // Called with the root table as `this`, so that inside a command the
  // names of the script API mean its functions, even one named like the
  // command (kick).
  if (word in commands)
    commands[word].call(getroottable(), pid, strip(params));
  else
    tell(pid, "Unknown command /" + word + ". Type /help.");
});

commands.help <- function(pid, params) {
  tell(pid, "/pos, /heal, /time [hour minute], /weather [rain|snow|auto], /npc, /kick id [reason]");
};

// Where am I? Positions are Vec3 values in centimetres, y pointing up.
commands.pos <- function(pid, params) {
  local at = getPlayerPosition(pid);
  local nearest = getNearestWaypoint(getPlayerWorld(pid), at.x, at.y, at.z);
  local text = format("You are at %.0f %.0f %.0f", at.x, at.y, at.z);
  if (nearest != null) {
    // A Way is a path through the waypoint graph, searched once when made.
    local way = Way(getPlayerWorld(pid), nearest.name, "NW_CITY_MARKETPLACE");
    text += ", near " + nearest.name + "; the way to the marketplace passes " + way.getCountWaypoints() + " waypoints";
  }
  tell(pid, text + ".");
};

// Player functions take the player's id; the client applies the new health.
commands.heal <- function(pid, params) {
  setPlayerHealth(pid, getPlayerMaxHealth(pid));
  tell(pid, "You feel refreshed.");
};

// The game clock: "/time" tells it, "/time 21 30" sets it for everybody.
// sscanf splits a text at spaces and converts the parts ("d": integer).
commands.time <- function(pid, params) {
  local args = sscanf("dd", params);
  if (args != null) {
    setTime(args[0], args[1], getTime().day);
    announce(getPlayerName(pid) + " turned the clock.");
  }
  local now = getTime();
  tell(pid, format("It is %02d:%02d on day %d.", now.hour, now.min, now.day));
};

// Admins only (see admins.nut): "/kick 3 spamming" removes player 3.
function isAdmin(pid) {
  foreach (admin in admins) {
    if (admin.name == getPlayerName(pid) && admin.uid == getPlayerUID(pid))
      return true;
  }
  return false;
}

commands.kick <- function(pid, params) {
  if (!isAdmin(pid)) {
    tell(pid, "Only admins may kick.");
    return;
  }
  // "ds": an id, then the whole rest of the line as the reason.
  local args = sscanf("ds", params);
  if (args == null)
    args = sscanf("d", params);
  if (args == null || isNpc(args[0]) || !isPlayerConnected(args[0])) {
    tell(pid, "Usage: /kick id [reason], with the id of a connected player.");
    return;
  }
  local target = args[0];
  local reason = args.len() > 1 ? args[1] : "Kicked by an admin.";
  // serverLog writes to server.log only, not to the console.
  serverLog(getPlayerName(pid) + " kicked " + getPlayerName(target) + ": " + reason);
  announce(getPlayerName(target) + " was kicked: " + reason);
  kick(target, reason);
};

// The game mode of the player-function end-to-end tests: a joining player is
// spawned, and each chat line is a command run on the speaker.
addEventHandler("onPlayerJoin", function(pid) {
  spawnPlayer(pid);
  print("[mode] spawned " + pid + " " + isPlayerSpawned(pid));
});

addEventHandler("onPlayerMessage", function(pid, text) {
  switch (text) {
    case "health":
      setPlayerHealth(pid, 50);
      break;
    case "kick":
      kick(pid, "see you");
      break;
    case "ban":
      ban(pid, 1, "x");
      break;
    case "addban":
      print("[mode] added " + addBan({name = "Bob", reason = "y"}));
      break;
    case "who":
      print("[mode] " + getPlayerName(pid) + " " + getPlayerIP(pid) + " " + getPlayerSerial(pid) + " " +
            isPlayerConnected(pid));
      break;
  }
});

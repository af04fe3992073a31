// Shared by the end-to-end tests: the play and NPC events a test waits for,
// each printed as "[event] <name>(<arguments>)".
foreach (name in ["onPlayerJoin", "onPlayerMessage", "onPlayerCommand", "onPlayerTeleport",
                  "onPlayerChangeHealth", "onPlayerDead", "onNpcChangeHostPlayer", "onNpcActionSent",
                  "onNpcActionFinished"]) {
  local event = name;
  addEventHandler(event, function(...) {
    local line = "[event] " + event + "(";
    foreach (i, arg in vargv) line += (i ? ", " : "") + arg;
    print(line + ")");
  });
}

// The game mode of npc_e2e_test.cpp: chat commands that place the speaker,
// create a hero NPC, queue an animation for it and tell where a character
// is, each answered by a line.
//   /goto <x> <y> <z>        the speaker moves: "position of <id>: <x> <y> <z>"
//   /npc <x> <y> <z>         "npc <id> created"
//   /playani <id> <name>    "queued <action id> for <id>"
//   /where <id>             "position of <id>: <x> <y> <z>"
function printPosition(id) {
  local at = getPlayerPosition(id);
  print("position of " + id + ": " + at.x + " " + at.y + " " + at.z);
}

addEventHandler("onPlayerCommand", function(pid, command, params) {
  local args = split(params, " ");
  if (command == "goto") {
    setPlayerPosition(pid, args[0].tofloat(), args[1].tofloat(), args[2].tofloat());
    printPosition(pid);
  } else if (command == "npc") {
    local npc = createNpc("NPC");
    setPlayerPosition(npc, args[0].tofloat(), args[1].tofloat(), args[2].tofloat());
    spawnPlayer(npc);
    print("npc " + npc + " created");
  } else if (command == "playani") {
    local npc = args[0].tointeger();
    playAni(npc, args[1]);
    print("queued " + getNpcLastActionId(npc) + " for " + npc);
  } else if (command == "where") {
    printPosition(args[0].tointeger());
  }
});

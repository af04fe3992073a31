// The game mode of the NPC API end-to-end test: joining players are spawned
// at the origin; "/npc" creates an NPC a metre beside them and "/wave <n>"
// queues a script action for it. What happens is printed for the test.
::npc <- -1;

class Wave extends NpcAction {
  height = 0;
  constructor(h) {
    base.constructor();
    height = h;
  }
  function onSerialize(packet) {
    packet.writeUInt8(height);
    packet.writeBool(true);
  }
  function onFinished(npcId, success) {
    print("Wave.onFinished(" + npcId + ", " + success + ")");
  }
}

addEventHandler("onPlayerJoin", function(pid) {
  setPlayerPosition(pid, 0, 0, 0);
  spawnPlayer(pid);
});

addEventHandler("onPlayerCommand", function(pid, command, params) {
  if (command == "npc") {
    ::npc = createNpc("Helper");
    setPlayerPosition(::npc, 100, 0, 0);
    spawnPlayer(::npc);
  } else if (command == "wave") {
    local id = pushNpcAction(::npc, Wave(params.tointeger()));
    print("wave " + id + " of type " + getNpcActionType(Wave) + " queued");
  }
});

addEventHandler("onNpcCreated", @(id) print("onNpcCreated(" + id + ")"));
addEventHandler("onNpcChangeHostPlayer", @(id, host, old) print("onNpcChangeHostPlayer(" + id + ", " + host + ", " + old + ")"));
addEventHandler("onNpcActionSent", @(id, type, action) print("onNpcActionSent(" + id + ", " + type + ", " + action + ")"));
addEventHandler("onNpcActionFinished", @(id, type, action, success)
    print("onNpcActionFinished(" + id + ", " + type + ", " + action + ", " + success + ")"));

// A game mode's event table: handlers registered per event name, each event
// dispatched by name to every handler with its arguments (fixed and varargs).
local handlers = {};
function addEventHandler(name, fn) {
    if (!(name in handlers)) handlers[name] <- [];
    handlers[name].append(fn);
}
function callEvent(name, ...) {
    local list = handlers[name];
    local args = [this];
    args.extend(vargv);
    local result = null;
    foreach (fn in list) result = fn.acall(args);
    return result;
}
local players = {};
local stats = { joins = 0, chars = 0, dist = 0.0, damage = 0, deaths = 0 };
addEventHandler("onPlayerJoin", function(pid, name) { players[pid] <- { name = name, hp = 100 }; stats.joins++; });
addEventHandler("onPlayerMessage", function(pid, text) { stats.chars += text.len(); return true; });
addEventHandler("onPlayerMessage", function(pid, text) { return text.len() > 3; });
addEventHandler("onPlayerMove", function(pid, x, y, z) { stats.dist += x * 0.5 + y * 0.25 + z; });
addEventHandler("onPlayerHit", function(pid, killer, damage) {
    local p = players[pid];
    p.hp -= damage;
    stats.damage += damage;
    if (p.hp <= 0) { p.hp = 100; stats.deaths++; }
});
local texts = ["hi", "hello there", "gg", "where is the bank?", "ok"];
local N = 500000;
for (local i = 0; i < 64; i++) callEvent("onPlayerJoin", i, "player" + i);
for (local i = 0; i < N; i++) {
    local pid = i & 63;
    switch (i % 4) {
    case 0: callEvent("onPlayerMessage", pid, texts[i % 5]); break;
    case 1: callEvent("onPlayerMove", pid, (i % 100) * 0.5, (i % 7) * 1.0, 0.25); break;
    case 2: callEvent("onPlayerHit", pid, (pid + 1) & 63, i % 30); break;
    default: handlers.onPlayerMove[0](pid, 1.0, 2.0, 3.0);
    }
}
print("event table checksum " + stats.joins + " " + stats.chars + " " + stats.dist.tointeger() + " " + stats.damage + " " + stats.deaths + "\n");

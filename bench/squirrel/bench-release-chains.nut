// Freeing long chains: lists of tables and of instances two thousand links
// long, dropped from their heads. Past a few levels the frees no longer nest
// on the C stack but are worked off in a loop; this is that path's cost.
class Link {
    x = 0; next = null;
    constructor(a, n) { x = a; next = n; }
}
local sum = 0;
for (local r = 0; r < 300; r++) {
    local list = null;
    for (local i = 0; i < 2000; i++) list = { v = i, pos = [i, r], next = list };
    sum += list.v + list.next.pos[1];
    list = null;
    local chain = null;
    for (local i = 0; i < 2000; i++) chain = Link(i, chain);
    sum += chain.x;
    chain = null;
}
print("release chains checksum " + sum + "\n");

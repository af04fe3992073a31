// Freeing objects that hold other objects, by the thousand, in the shapes game
// modes drop them: records with an array and a table inside, arrays of them,
// small trees of instances, closures over locals, short lists. Every free takes
// the release path, and most free more objects in turn.
class Node {
    kind = 0; left = null; right = null;
    constructor(k, l, r) { kind = k; left = l; right = r; }
}
function tree(depth) { return depth == 0 ? null : Node(depth, tree(depth - 1), tree(depth - 1)); }
local sum = 0;
for (local r = 0; r < 300; r++) {
    local records = [];
    for (local i = 0; i < 1000; i++) records.append({ id = i, pos = [i, r, 0], owner = { name = "n", level = i } });
    sum += records[999].pos[1] + records.len();
    records = null;
    for (local i = 0; i < 60; i++) sum += tree(5).left.kind;
    local fns = [];
    for (local i = 0; i < 1000; i++) { local k = i; fns.append(@() k + r); }
    sum += fns[999]();
    fns = null;
    for (local i = 0; i < 500; i++) {
        local list = null;
        for (local j = 0; j < 8; j++) list = { v = j, next = list };
        sum += list.v;
    }
}
print("release checksum " + sum + "\n");

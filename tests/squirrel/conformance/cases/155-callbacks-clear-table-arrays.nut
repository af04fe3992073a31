// map, apply and filter over tables whose callback clears the array: a removed slot
// gives the element read last once more, and the tables it held are released
function tables(n) {
    local a = [];
    for (local i = 0; i < n; i++) a.append({ id = i, pad = array(8, i) });
    return a;
}
local a = tables(64);
local seen = [];
a.apply(function(t) { seen.append(t.id); a.clear(); collectgarbage(); return t; });
print("apply after clear: saw " + seen.len() + " elements, all " + seen[63] + ", array now " + a.len() + "\n");

local b = tables(64);
seen = [];
local m = b.map(function(t) { seen.append(t.id); b.clear(); collectgarbage(); return t.id; });
print("map after clear: " + m.len() + " results, last " + m[63] + ", array now " + b.len() + "\n");

local c = tables(64);
local kept = c.filter(function(i, t) { c.clear(); collectgarbage(); return true; });
print("filter after clear: kept " + kept.len() + ", ids " + kept[0].id + " " + kept[63].id + "\n");

local d = tables(64);
local n = 0;
d.apply(function(t) { if (++n == 2) d.resize(1); collectgarbage(); return t; });
print("apply after shrinking: array now " + d.len() + ", first id " + d[0].id + "\n");

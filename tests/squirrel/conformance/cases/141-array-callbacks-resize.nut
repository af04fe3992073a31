// map, apply and filter visit the elements the array held when they began
local a = [1, 2];
local calls = 0;
local m = a.map(function(x) { calls++; a.append(x * 10); return x + 1; });
print("map: " + calls + " calls, result");
foreach (x in m) print(" " + x);
print(", array now " + a.len() + "\n");

local b = [1, 2, 3];
local kept = b.filter(function(i, x) { b.append(x + 100); return true; });
print("filter: kept");
foreach (x in kept) print(" " + x);
print(", array now " + b.len() + "\n");

local c = [1, 2, 3];
calls = 0;
c.apply(function(x) { calls++; c.clear(); return x * 10; });
print("apply after clear: " + calls + " calls, array now " + c.len() + "\n");

local d = [1, 2, 3];
d.apply(function(x) { d.append(0); return x * 10; });
print("apply that appends:");
foreach (x in d) print(" " + x);
print("\n");

// a compare function that changes the length ends the sort
function trySort(label, arr, cmp) {
    try { arr.sort(cmp); print(label + ": sorted"); }
    catch (e) print(label + ": " + e);
    foreach (x in arr) print(" " + x);
    print("\n");
}
local g = [3, 1, 5, 2, 4];
trySort("grows", g, function(x, y) { if (g.len() < 7) g.append(99); return x <=> y; });
local s = [3, 1, 5, 2, 4];
trySort("shrinks", s, function(x, y) { s.pop(); return x <=> y; });

// delete of a free name removes the slot from 'this' (the root table at top level)
x <- 1;
print(delete x);
print("\n" + ("x" in getroottable()) + "\n");
// inside a method, 'this' is the object the method was called on
local t = { y = 2, function drop() { return delete y; } };
print("drop: " + t.drop() + ", y left: " + ("y" in t) + "\n");
// a missing name fails at run time, as reading it does
try { delete notThere; } catch (e) print("missing: " + e + "\n");
// a local, or a local of an enclosing function, is no slot
foreach (src in ["local q = 1; delete q;", "local q = 1; function g() { delete q; }"])
    try { compilestring(src); } catch (e) print(src + " -> " + e + "\n");

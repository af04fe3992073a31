class Thing { x = 1; }
local thing = Thing();
local t = { a = 1 };
print("in table: " + (null in t) + ", in empty table: " + (null in {}) + "\n");
print("rawin: " + t.rawin(null) + ", empty rawin: " + ({}).rawin(null) + "\n");
print("in instance: " + (null in thing) + ", in class: " + (null in Thing) + "\n");
print("in array: " + (null in [1, 2]) + "\n");
foreach (c in [["table", @() t[null]], ["array", @() [1][null]], ["instance", @() thing[null]],
                ["class", @() Thing[null]], ["rawget", @() t.rawget(null)]]) {
    try { c[1](); print(c[0] + ": read\n"); } catch (e) { print(c[0] + ": " + e + "\n"); }
}
try { t[null] = 1; print("set: done\n"); } catch (e) { print("set: " + e + "\n"); }
try { t[null] <- 1; print("new slot: done\n"); } catch (e) { print("new slot: " + e + "\n"); }
print("table still has " + t.len() + " slot\n");

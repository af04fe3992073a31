class Item { n = 0; constructor(x) { n = x; } function _tostring() { return "item" + n; } }
local a = Item(1), b = Item(2);
local arr = [a.weakref(), b.weakref(), 3];
function text(x) { return x == null ? "null" : typeof x + " " + x; }
print("index: " + text(arr[0]) + "\n");
print("map: " + arr.map(text).reduce(@(p, q) p + ", " + q) + "\n");
print("filter: " + arr.filter(@(i, x) x instanceof Item).map(text).reduce(@(p, q) p + ", " + q) + "\n");
print("reduce: " + arr.reduce(@(p, q) text(p) + " + " + text(q)) + "\n");
print("find: " + arr.find(b) + "\n");
b = null;
print("gone, index: " + text(arr[1]) + "\n");
print("gone, map: " + arr.map(text).reduce(@(p, q) p + ", " + q) + "\n");
print("gone, find null: " + arr.find(null) + "\n");
local copy = [a.weakref(), 5];
copy.apply(@(x) text(x));
print("apply: " + copy[0] + " / " + copy[1] + "\n");
local rem = [a.weakref()];
print("remove: " + text(rem.remove(0)) + "\n");

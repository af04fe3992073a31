// rawset returns the container it set the slot in
local t = {};
print("table: " + (t.rawset("a", 1) == t) + " " + t.rawset("b", 2).rawset("c", 3).len() + "\n");
class Box { size = 0; }
print("class: " + (Box.rawset("colour", "red") == Box) + " " + Box.colour + "\n");
local b = Box();
print("instance: " + (b.rawset("size", 4) == b) + " " + b.size + "\n");
// rawget of a slot holding a weak reference gives the object it refers to
local items = [1, 2, 3];
t.items <- items.weakref();
class Shelf {}
Shelf.rawset("items", items.weakref());
print("weak slot: " + typeof t.rawget("items") + " " + t.rawget("items").len() + " "
      + typeof Shelf.rawget("items") + "\n");
// once the object is gone the slot reads as null
function slotOfGone() { local gone = [4]; return { w = gone.weakref() }; }
print("after release: " + slotOfGone().rawget("w") + "\n");

// Releasing the head of a long chain frees the whole chain in a loop, not one
// nested C call per link: no chain is too long to drop.
local n = 300000;
local l = null;
for (local i = 0; i < n; i++) l = { next = l };
l = null;
print("tables\n");
local a = null;
for (local i = 0; i < n; i++) a = [a];
a = null;
print("arrays\n");
class Node { next = null; constructor(n) { next = n; } }
local inst = null;
for (local i = 0; i < n; i++) inst = Node(inst);
inst = null;
print("instances\n");
local f = @() 0;
for (local i = 0; i < n; i++) { local g = f; f = @() g() + 1; }
f = null;
print("closures and their outer values\n");
function keep(prev) { local p = prev; yield 1; }
local gen = null;
for (local i = 0; i < n; i++) gen = keep(gen);
gen = null;
print("generators\n");
local w = null;
for (local i = 0; i < n; i++) w = { next = w, weak = w ? w.weakref() : null };
w = null;
print("tables with weak references\n");
local head = {}, last = head;
for (local i = 0; i < n; i++) { local d = {}; last.setdelegate(d); last = d; }
last = null;
head = null;
print("delegates\n");
// the chain keeps working while it lives, and weak references to its links read null once it is gone
local keepme = null, weak = null;
for (local i = 0; i < n; i++) { keepme = { next = keepme, v = i }; if (i == 10) weak = keepme.weakref(); }
local sum = 0;
for (local t = keepme; t != null; t = t.next) sum += t.v;
print("sum " + sum + ", weak before " + (weak.ref() != null));
keepme = null;
print(", after " + weak.ref() + "\n");

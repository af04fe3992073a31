// An error leaving a native re-entry is reported by each entry it leaves.
function inner(a) {
    local doubled = a * 2;
    return doubled.missing;
}
function middle(x) {
    local kept = "middle";
    return inner.call(this, x);
}
local caught = null;
try { middle.call(this, 1); } catch (e) { caught = e; }
print("caught: " + caught + "\n");
middle.call(this, 4);
print("not reached\n");

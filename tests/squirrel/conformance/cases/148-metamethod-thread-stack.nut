// A metamethod cannot grow the stack of the thread it runs on. A thread starts
// with a small stack, so there a metamethod that needs more ends in an error
// that says so; outside metamethods the thread's stack grows as needed.
seterrorhandler(function(e) {}); // each thread would report its error too
function deep(n) { return n == 0 ? 0 : 1 + ::deep(n - 1); }
class Deep {
    function _get(k) { return ::deep(40); }
    function _tostring() { return "deep " + ::deep(40); }
    function _cmp(o) { return ::deep(40) - 40; }
    function _add(o) { return ::deep(40) + o; }
    function _call(self, n) { return ::deep(n); }
}
class Loop { function _get(k) { return this[k + "x"]; } }
local cases = [
    ["_get", @() Deep().x],
    ["_tostring", @() "" + Deep()],
    ["_cmp", @() Deep() < Deep()],
    ["_add", @() Deep() + 1],
    ["_call", @() Deep()(40)],
    ["_get through _get", @() Loop().a],
    ["no metamethod", @() ::deep(1000)],
    ["a sort comparator", @() [2, 1].sort(@(a, b) ::deep(40) - 40 + (a <=> b))[0]],
];
foreach (c in cases) {
    local main, thread;
    try { main = c[1](); } catch (e) { main = "error: " + e; }
    try { thread = newthread(c[1]).call(); } catch (e) { thread = "error: " + e; }
    print(c[0] + "\n  main: " + main + "\n  thread: " + thread + "\n");
}

// a generator resumed inside a thread runs on the thread's own stack: suspend()
// inside it suspends the thread
function numbers() {
    for (local i = 0; i < 3; i++) {
        local extra = suspend("numbers step " + i);
        yield i * 10 + extra;
    }
    return "numbers done";
}
function consumer() {
    local g = numbers();
    print("resume gave " + (resume g) + "\n");
    foreach (i, v in g) print("foreach " + i + " gave " + v + "\n");
    return "consumer done";
}
local th = newthread(consumer);
local r = th.call();
while (th.getstatus() == "suspended") {
    print("suspended: " + r + "\n");
    r = th.wakeup(1);
}
print("returned: " + r + "\n");
// wakeupthrow with no propagation: the error ends the thread (its error handler
// reports it) and the caller gets null
function waiting() { suspend("waiting"); return "not reached"; }
local quiet = newthread(waiting);
quiet.call();
print("quiet wakeupthrow: " + quiet.wakeupthrow("stop", false) + ", status " + quiet.getstatus() + "\n");
// a native call or a metamethod between the thread and suspend() stops it
function sortsAndSuspends() {
    try { [2, 1].sort(function(a, b) { suspend(); return a <=> b; }); }
    catch (e) return e;
}
print("through sort: " + newthread(sortsAndSuspends).call() + "\n");

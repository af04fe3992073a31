// Threads nested inside each other share one C stack: their nesting is counted
// across all of them, and running out ends in an error a script can catch.
// Each thread would report the error on its way out: keep the reports quiet.
seterrorhandler(function(e) {});
local depth = 0;
function nest() { depth++; return newthread(nest).call(); }
try { nest(); } catch (e) { print("threads: " + e + " after " + depth + "\n"); }
depth = 0;
function nestacall() { depth++; return newthread(nestacall).acall([]); }
try { nestacall(); } catch (e) { print("acall: " + e + " after " + depth + "\n"); }
depth = 0;
function nestpcall() { depth++; return newthread(function() { return nestpcall.pcall(this); }).call(); }
try { nestpcall(); } catch (e) { print("pcall in threads: " + e + " after " + depth + "\n"); }
depth = 0;
function nestsort() { depth++; [2, 1].sort(function(a, b) { newthread(nestsort).call(); return a <=> b; }); }
try { nestsort(); } catch (e) { print("sort comparators in threads: " + e + " after " + depth + "\n"); }
depth = 0;
function nestgen() {
    depth++;
    local g = (function() { yield newthread(nestgen).call(); })();
    return resume g;
}
try { nestgen(); } catch (e) { print("generators in threads: " + e + " after " + depth + "\n"); }
depth = 0;
class Wrap { function _tostring() { depth++; return newthread(@() Wrap().tostring()).call(); } }
try { Wrap().tostring(); } catch (e) { print("_tostring in threads: " + e + " after " + depth + "\n"); }
depth = 0;
callee <- {};
callee.setdelegate({ function _call(self) { depth++; return newthread(@() ::callee()).call(); } });
try { callee(); } catch (e) { print("_call in threads: " + e + " after " + depth + "\n"); }
// the VM goes on as before
print("still running: " + [3, 1, 2].sort().reduce(@(a, b) a + b) + " " + newthread(@() "a thread").call() + "\n");

// the debug hook hears a call and a return for every frame, however it is left
local events = [];
function hook(type, src, line, name) { if (type != 'l' && name != "show") events.append(type.tochar() + ":" + name); }
function show(label) {
    setdebughook(null);
    local s = "";
    foreach (e in events) s += " " + e;
    print(label + ":" + s + "\n");
    events.clear();
    setdebughook(hook);
}
// a frame left by an exception
function fails() { throw "bad"; }
function catcher() { try { fails(); } catch (e) {} }
// every resumption of a generator, to each yield and to its end
function gen() { yield 1; yield 2; }
// tail calls share one frame but each function gets its return
function c3() { return 3; }
function b3() { return c3(); }
function a3() { return b3(); }
setdebughook(hook);
catcher();
show("exception");
local g = gen();
resume g; resume g; resume g;
show("generator");
a3();
show("tail calls");
setdebughook(null);

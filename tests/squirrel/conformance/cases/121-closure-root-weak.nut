// a closure holds its root table weakly
function probe() { return answer; }
local f = probe.bindenv({});
f.setroot({ answer = 42 }); // nothing else refers to this table
print("root: " + f.getroot() + "\n");
try { print(f() + "\n"); } catch (e) print("free name: " + e + "\n");
// a root kept alive elsewhere works as usual, and closures made inside share it
local keep = { answer = 7, function maker() { return function() { return answer * 2; }; } };
f.setroot(keep);
print("kept: " + f() + " " + (f.getroot() == keep) + "\n");
local m = keep.maker.bindenv(keep);
m.setroot(keep);
print("inner: " + m()() + "\n");

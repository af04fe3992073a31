// a lambda whose value is a call hands its frame to the callee, as `return f(x)` does
function caller() { return getstackinfos(2).func; }
print("caller seen through a lambda: " + (@() caller())() + "\n");
function down(n) { if (n == 0) return "done"; return step(n - 1); }
step <- @(n) down(n);
print("100000 calls through a lambda: " + down(100000) + "\n");
function fails(x) { throw "failed with " + x; }
local relay = @(x) fails(x);
relay(1);

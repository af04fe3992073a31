try { local t = newthread(print); print("created " + typeof t + "\n"); }
catch (e) { print("newthread(print): " + e + "\n"); }
function work(x) { return x * 2; }
local t = newthread(work);
print("script thread: " + t.call(21) + "\n");

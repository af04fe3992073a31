function failing(x) {
    local inside = x * 3;
    suspend(inside);
    throw "thread failure";
}
local th = newthread(failing);
print("suspended with " + th.call(2) + "\n");
try { th.wakeup(); } catch (e) { print("caught: " + e + "\n"); }
local again = newthread(failing);
again.call(5);
again.wakeup();
print("not reached\n");

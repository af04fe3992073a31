function who() { return this == null ? "null" : (typeof this + " " + this.name); }
local env = { name = "env" };
local bound = who.bindenv(env);
print("bound: " + bound() + "\n");
print("call ignores this: " + bound.call({ name = "other" }) + "\n");
env = null;
collectgarbage();
print("collected: " + bound() + "\n");
local nenv = { name = "native env" };
local nbound = print.bindenv(nenv);
nenv = null;
nbound("native bound still runs\n");

// bindenv takes a table, a class or an instance as the environment
function who() { return typeof this; }
class C {}
foreach (env in [{}, C, C(), [1, 2], "text", 5])
    try { print("bound to " + who.bindenv(env)() + "\n"); } catch (e) print(e + "\n");

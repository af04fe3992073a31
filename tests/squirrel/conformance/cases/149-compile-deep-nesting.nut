// Absurdly deep nesting in source is a compile error, not a crash: also when
// the compiler runs from deep inside nested calls and threads.
// s n times over, built by doubling
function repeat(s, n) {
    local r = "";
    for (; n > 0; n = n >> 1, s += s) if (n & 1) r += s;
    return r;
}
local N = 100000;
local sources = [
    ["parentheses", "return " + repeat("(", N) + "1" + repeat(")", N) + ";"],
    ["blocks", repeat("{", N) + repeat("}", N)],
    ["arrays", "return " + repeat("[", N) + repeat("]", N) + ";"],
    ["tables", "return " + repeat("{a = ", N) + "1" + repeat("}", N) + ";"],
    ["unary operators", "return " + repeat("-", N) + "1;"],
    ["calls", "f" + repeat("(", N) + repeat(")", N) + ";"],
    ["functions", repeat("function f() {", N) + repeat("}", N)],
    ["lambdas", "return " + repeat("@() ", N) + "1;"],
    ["ifs", repeat("if (1) ", N) + ";"],
    ["classes", "return " + repeat("class { x = ", N) + "1" + repeat(" }", N) + ";"],
];
function compileAll(where) {
    foreach (s in sources) {
        local r;
        try { compilestring(s[1]); r = "compiled"; } catch (e) { r = e; }
        print(where + " " + s[0] + ": " + r + "\n");
    }
}
compileAll("top level");
seterrorhandler(function(e) {});
local depth = 0;
function nest() { if (++depth < 90) return newthread(nest).call(); compileAll("90 threads deep"); }
nest();
// the deepest function nesting the compiler takes is written out and read back
local n = 300;
local f = compilestring(repeat("return function() {", n) + "return \"innermost\";" + repeat("};", n));
writeclosuretofile("/tmp/sq_conf_143.cnut", f);
local g = loadfile("/tmp/sq_conf_143.cnut");
remove("/tmp/sq_conf_143.cnut");
for (local i = 0; i <= n; i++) g = g();
print("read back: " + g + "\n");

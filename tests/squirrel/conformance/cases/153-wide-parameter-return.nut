// a function may return or yield any of 300 parameters, past the 256 registers that
// other operands name; an expression that needs a register beyond them is refused
local params = "p0";
for (local i = 1; i < 300; i++) params += ", p" + i;
local args = [this];
for (local i = 0; i < 300; i++) args.append(i + 100);
foreach (n in [254, 255, 256, 299]) {
    local f = compilestring("return function(" + params + ") { return p" + n + "; }")();
    local g = compilestring("return function(" + params + ") { yield p" + n + "; return p0; }")();
    local gen = g.acall(args);
    print("p" + n + ": " + f.acall(args) + ", yielded " + (resume gen) + " then " + (resume gen) + "\n");
}
local f = compilestring("return function(" + params + ") { return p299; }")();
writeclosuretofile("/tmp/sq_conf_153.cnut", f);
print("read back: " + loadfile("/tmp/sq_conf_153.cnut").acall(args) + "\n");
remove("/tmp/sq_conf_153.cnut");
foreach (body in ["return p299 + 1;", "return 1;"]) {
    try { compilestring("return function(" + params + ") { " + body + " }"); print(body + " compiled\n"); }
    catch (e) print(body + " " + e + "\n");
}

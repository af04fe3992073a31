// a function may use every one of its 256 registers, and take more parameters than that
function locals(n) {
    local s = "";
    for (local i = 0; i < n; i++) s += " local a" + i + " = " + i + ";";
    return s;
}
foreach (n in [249, 250, 254, 255, 256]) {
    local src = "return function() {" + locals(n) + " return a" + (n - 1) + "; }";
    try { print(n + " locals: " + compilestring(src)()() + "\n"); }
    catch (e) print(n + " locals: " + e + "\n");
}
local g = compilestring("return function() {" + locals(255) + " yield a254; yield a0; }")()();
print("generator with 255 locals: " + (resume g) + " " + (resume g) + "\n");
local big = compilestring("return function() {" + locals(255) + " return a254; }")();
writeclosuretofile("/tmp/sq_conf_144.cnut", big);
print("read back: " + loadfile("/tmp/sq_conf_144.cnut")() + "\n");
local params = "p0";
for (local i = 1; i < 300; i++) params += ", p" + i;
local f = compilestring("return function(" + params + ") { return p0; }")();
print("300 parameters: " + f.getinfos().parameters.len() + "\n");
local args = [this];
for (local i = 0; i < 300; i++) args.append(i + 100);
print("called: " + f.acall(args) + "\n");
writeclosuretofile("/tmp/sq_conf_144.cnut", f);
print("read back: " + loadfile("/tmp/sq_conf_144.cnut").acall(args) + "\n");
remove("/tmp/sq_conf_144.cnut");

// The locals a frame reports (getstackinfos and the error report use the same list).
function localsOf(level) {
    local names = [];
    foreach (k, v in getstackinfos(level + 1).locals)
        if (k != "this" && k != "vargv") names.append(k + "=" + (typeof v == "array" ? "array" : v));
    names.sort();
    local s = "";
    foreach (n in names) s += n + " ";
    return s;
}
// the iteration state is a local when the container is a named local...
local a = [10, 20];
foreach (v in a) if (v == 20) print("named: " + localsOf(1) + "\n");
// ...and hidden when the container is a temporary
foreach (v in [10, 20]) if (v == 20) print("temporary: " + localsOf(1) + "\n");
// a generator's step index is set before the generator runs
function steps() {
    for (local n = 0; n < 3; n++) {
        print("step " + n + " sees " + localsOf(2) + "\n");
        yield n * 100;
    }
}
foreach (i, v in steps()) {}
// a closure's free variables are listed with its locals
local up = 5;
function usesUp() { local mine = up + 1; local seen = localsOf(1); return seen; }
print("outer: " + usesUp() + "\n");
// the error report
local list = [1, 2];
foreach (item in list) if (item == 1) item.missing();

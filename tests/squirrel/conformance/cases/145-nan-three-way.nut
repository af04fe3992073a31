// three-way comparison with a NaN: a NaN compares equal to itself (the very same
// value) and greater than anything else, whichever side it is on
local nan = sqrt(-1.0);
local negated = -nan;
print("nan <=> nan: " + (nan <=> nan) + ", nan <=> -nan: " + (nan <=> negated) + "\n");
print("nan <=> 1.0: " + (nan <=> 1.0) + ", 1.0 <=> nan: " + (1.0 <=> nan) + "\n");
print("nan <=> 1: " + (nan <=> 1) + ", 1 <=> nan: " + (1 <=> nan) + "\n");
// the default sort order follows the same comparison
function show(label, arr) {
    arr.sort();
    print(label + ":");
    foreach (x in arr) print(" " + (x != x ? "NaN" : x));
    print("\n");
}
show("floats", [3.0, nan, 1.0, nan, 2.0]);
show("mixed", [nan, 3, nan, 2, nan, 1]);
show("two", [nan, 0.5]);

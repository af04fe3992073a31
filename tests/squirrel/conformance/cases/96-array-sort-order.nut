// Equal keys end up where a heapsort puts them.
function show(label, a) {
    local s = "";
    foreach (x in a) s += (typeof x == "array" ? x[1] : x.tostring()) + " ";
    print(label + ": " + s + "\n");
}
local recs = [[2, "a"], [1, "b"], [2, "c"], [1, "d"], [2, "e"], [1, "f"], [3, "g"], [1, "h"]];
recs.sort(@(x, y) x[0] <=> y[0]);
show("by key", recs);
local desc = [[1, "a"], [1, "b"], [2, "c"], [2, "d"], [1, "e"]];
desc.sort(@(x, y) y[0] <=> x[0]);
show("descending", desc);
local nums = [9, 4, 7, 1, 8, 2, 2, 6, 3, 5, 0];
nums.sort();
show("numbers", nums);
local words = ["pear", "fig", "apple", "kiwi", "date"];
words.sort(@(a, b) a.len() <=> b.len());
show("by length", words);
local one = [42]; one.sort(); show("one", one);
local none = []; none.sort(); show("empty", none);
local pairs = [];
[3, 1, 2].sort(function(a, b) { pairs.append(a + "?" + b); return a <=> b; });
show("compared", pairs);
try { [1, "a"].sort(); } catch (e) { print("mixed: " + e + "\n"); }
try { ["a", 1, 2].sort(); } catch (e) { print("mixed 2: " + e + "\n"); }
try { [3, 1, 2].sort(@(a, b) -1); } catch (e) { print("always less: " + e + "\n"); }
try { [3, 1].sort(@(a, b) "x"); } catch (e) { print("not a number: " + e + "\n"); }

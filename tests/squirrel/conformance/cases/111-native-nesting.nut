local depth = 0;
function nest() { depth++; [1].apply(function(x) { nest(); }); }
try { nest(); } catch (e) { print("apply nesting: " + e + " after " + depth + "\n"); }
depth = 0;
function nestsort() { depth++; [2, 1].sort(function(a, b) { nestsort(); return a <=> b; }); }
try { nestsort(); } catch (e) { print("sort nesting: " + e + " after " + depth + "\n"); }
class Lookup {
    function _get(key) { return missing_global_name; }
}
try { print(Lookup().anything); } catch (e) { print("_get through a missing global: " + e + "\n"); }
function recurse(n) { return 1 + recurse(n + 1); }
try { recurse(0); } catch (e) { print("script recursion: " + e + "\n"); }

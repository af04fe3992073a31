function min(x, y) return x < y ? x : y;
function greet(name) print("hello " + name + "\n");
local function twice(x) return x * 2;
class Calc {
    function add(a, b) return a + b;
    constructor() sum = 0;
    sum = null;
}
local t = { f = function(v) return v + 1 };
function loop(n) for (local i = 0; i < n; i++) print(i);
print(min(3, 2) + " " + min(-1, 4) + "\n");
greet("there");
print(twice(21) + " " + Calc().add(2, 3) + " " + Calc().sum + " " + t.f(1) + "\n");
loop(3); print("\n");
local anon = function() return "anonymous";
print(anon() + "\n");

// inside a local function's own body its name is not the local yet: it is found
// through 'this' and the root table
function greet(n) { return "global greet " + n; }
local function greet(n) { return "local greet, then " + greet(n + 1); }
print(greet(1) + "\n");
// with no global of that name the lookup fails
local function countdown(n) { return n == 0 ? "done" : countdown(n - 1); }
try { print(countdown(2) + "\n"); } catch (e) print("countdown: " + e + "\n");
// after the declaration the name is the local
local function twice(n) { return n * 2; }
local function quad(n) { return twice(twice(n)); }
print("quad: " + quad(3) + "\n");

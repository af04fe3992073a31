// once a class has instances, methods and metamethods may still be added; fields may not
class A { x = 1; function get() { return x; } }
local a = A();
function attempt(label, f) { try { f(); print(label + ": ok\n"); } catch (e) print(label + ": " + e + "\n"); }
attempt("method", function() { A.m <- function() { return x + 10; } });
attempt("native", function() { A.n <- type });
attempt("_tostring", function() { A._tostring <- function() { return "A(" + x + ")"; } });
attempt("constructor", function() { A.constructor <- function(v) { x = v; } });
attempt("method again", function() { A.m <- function() { return x + 20; } });
attempt("field", function() { A.y <- 2 });
attempt("table", function() { A.t <- {} });
print(a.m() + " " + a.n(a) + " " + a + "\n");
local b = A(5);
print(b.m() + " " + b.get() + " " + b + "\n");
print(("y" in A) + " " + ("m" in A) + "\n");

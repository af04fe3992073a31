class Base { count = 1; static shared = 2; function hello() { return "hi"; } }
function attempt(label, f) {
    try { f(); print(label + ": ok\n"); } catch (e) { print(label + ": " + e + "\n"); }
}
attempt("field =", function() { Base.count = 5; });
attempt("static =", function() { Base.shared = 5; });
attempt("method =", function() { Base.hello = null; });
attempt("missing =", function() { Base.nothing = 1; });
attempt("new member before instances", function() { Base.later <- 3; });
print("later = " + Base.later + "\n");
local b = Base();
attempt("field <- after an instance", function() { Base.count <- 6; });
attempt("new member after an instance", function() { Base.more <- 7; });
attempt("static <- after an instance", function() { Base.shared <- 8; });
print("instance field = " + b.count + ", static = " + Base.shared + "\n");
b.count = 9;
print("instance field set = " + b.count + ", class default = " + Base.count + "\n");
attempt("instanceof integer", function() { print(Base() instanceof 5); });
attempt("instanceof string", function() { print(("x" instanceof Base) + "\n"); });

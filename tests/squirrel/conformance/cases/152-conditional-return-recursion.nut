// a conditional whose branch is a call keeps the frame of the function that returns it
// (the branch's value is moved into the conditional's register first), and recursion
// through such returns goes 100000 deep as the reference's does
function a(n) { return n == 0 ? "done" : b(n - 1); }
function b(n) { return n == 0 ? "done" : a(n - 1); }
print("return c ? x : f(y), 100000 deep: " + a(100000) + "\n");
c <- @(n) n == 0 ? "done" : d(n - 1);
d <- @(n) n == 0 ? "done" : c(n - 1);
print("lambda c ? x : f(y), 100000 deep: " + c(100000) + "\n");
function caller() { return getstackinfos(2).func; }
function pick(x) { return x ? caller() : null; }
print("caller seen through a conditional: " + pick(true) + "\n");
function fails(x) { throw "failed with " + x; }
function relay(x) { return x > 0 ? fails(x) : 0; }
relay(1);

// The smallest integer divided by -1 (through variables, so nothing is folded
// at compile time) wraps instead of trapping; modulo -1 is 0.
local smallest = -0x7fffffffffffffff - 1;
local minus_one = -1;
print("div = " + (smallest / minus_one) + "\n");
print("mod = " + (smallest % minus_one) + "\n");
local q = smallest;
q /= minus_one;
print("div assign = " + q + "\n");
q = smallest;
q %= minus_one;
print("mod assign = " + q + "\n");
try { print(smallest % 0); } catch (e) { print("mod zero = " + e + "\n"); }
try { print(smallest / 0); } catch (e) { print("div zero = " + e + "\n"); }

// Ordering on equal values reports equality.
function order(label, a, b) {
    print(label + ": <= " + (a <= b) + ", >= " + (a >= b) + ", <=> " + (a <=> b)
        + ", < " + (a < b) + ", > " + (a > b) + "\n");
}
local f1 = 1.5, f2 = 3.0 / 2;
order("equal floats", f1, f2);
order("float and equal integer", 2.0, 2);
local s1 = "abc", s2 = "ab" + "c";
order("equal strings", s1, s2);
order("empty strings", "", "");
order("smaller float", 1.25, 1.5);
order("smaller string", "abb", "abc");
order("equal integers", smallest, smallest);

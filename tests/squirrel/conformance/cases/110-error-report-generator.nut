function counter(limit) {
    local i = 0;
    while (true) {
        yield i;
        i++;
        if (i == limit) i.fail();
    }
}
local g = counter(2);
print((resume g) + "\n");
print((resume g) + "\n");
foreach (v in counter(3)) print("v = " + v + "\n");

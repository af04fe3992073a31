// Native functions called from a tight script loop: the cost of the native call
// path (argument checks, frame, return value), globals and member natives alike.
local sum = 0;
local N = 2000000;
for (local i = 0; i < N; i++) {
    sum += abs(i - 1000000);
    sum += "name".len();
    sum += (i & 7).tofloat().tointeger();
}
local s = 0.0;
for (local i = 0; i < N; i++) s += sqrt(i & 1023);
print("native calls checksum " + sum + " " + s.tointeger() + "\n");

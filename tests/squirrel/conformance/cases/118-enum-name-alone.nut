// an enum's name is only ever followed by '.' and a member
enum Dir { North, South }
foreach (src in ["local d = Dir;", "Dir = 5;", "local d = Dir[0];", "return Dir.South;"])
    try { print(src + " -> " + compilestring(src)() + "\n"); } catch (e) print(src + " -> " + e + "\n");

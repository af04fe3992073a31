// foreach over a class visits its members where the member table lays them out,
// as the reference interpreter does; an instance's members are its class's.
function members(c) {
    local s = "", i = 0;
    foreach (k, v in c) s += (i++) + ":" + k + " ";
    return s;
}
class Base {
    id = 0;
    name = "base";
    hp = 100;
    constructor(i) { id = i; }
    function describe() { return name + "#" + id; }
    static kind = "entity";
}
print("Base: " + members(Base) + "\n");
// a derived class starts from its base's layout and adds to it
class Player extends Base {
    level = 1;
    guild = null;
    function levelUp() { level++; }
    x = 0.0; y = 0.0; z = 0.0;
    function _tostring() { return "Player"; }  // metamethods are not members
}
print("Player: " + members(Player) + "\n");
// field values in foreach order, read from an instance
local p = Player(7);
p.levelUp();
local fields = "";
foreach (k, v in p.getclass()) if (typeof v != "function") fields += k + "=" + p[k] + " ";
print("fields: " + fields + "\n");
// members added after the body (the class grows past 8 and 16 slots)
class Settings {
    width = 800; height = 600; depth = 32; fullscreen = false;
    vsync = true; gamma = 1.0; volume = 80; music = 60;
}
print("Settings: " + members(Settings) + "\n");
foreach (n in ["language", "subtitles", "difficulty", "fov", "mouseSpeed", "invertY", "hud", "crosshair", "chat"])
    Settings[n] <- null;
print("Settings grown: " + members(Settings) + "\n");
// integer, float and bool keys sit by their value
class Keys {
    [3] = "three"; [10] = "ten"; [1] = "one"; [6] = "six";
    [2.5] = "two and a half"; [true] = "yes"; [-4] = "minus four";
}
local ks = "";
foreach (k, v in Keys) ks += k + "=" + v + " ";
print("Keys: " + ks + "\n");
// the order is the same for every class with the same members, however declared
class A { alpha = 1; beta = 2; gamma = 3; delta = 4; epsilon = 5; }
class B { alpha = 1; beta = 2; gamma = 3; delta = 4; epsilon = 5; }
print("same members, same order: " + (members(A) == members(B)) + "\n");
// long names: only every third character, counted from the end, decides the placement
class Long {
    a_member_with_a_really_quite_remarkably_long_name_for_one_member_1 = 1;
    a_member_with_a_really_quite_remarkably_long_name_for_one_member_2 = 2;
    short = 3;
    tiny = 4;
}
print("Long: " + members(Long) + "\n");
// two fields: the layout, not the declaration, decides
class Pair { id = 0; name = 1; }
print("Pair: " + members(Pair) + "\n");

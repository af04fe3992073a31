// The game mode of the packet and damage end-to-end test: every script
// packet goes back to its sender twice (as received, and written again from
// what was read), and every hit does twice its damage.
::kept <- null;

addEventHandler("onPacket", function(pid, packet) {
  local tag = packet.readUInt8();
  local text = packet.readString();
  local number = packet.readInt32();
  print("packet from " + pid + ": " + tag + " " + text + " " + number);
  packet.send(pid, RELIABLE_ORDERED);
  local rebuilt = Packet();
  rebuilt.writeUInt8(tag);
  rebuilt.writeString(text);
  rebuilt.writeInt32(number);
  rebuilt.send(pid, 9);  // not a reliability: sent reliable and ordered
});

addEventHandler("onPlayerDamage", function(target, attacker, desc) {
  desc.damage = desc.damage * 2;
  ::kept = desc;
});

addEventHandler("onPlayerChangeHealth", function(id, oldHealth, newHealth) {
  print("health of " + id + ": " + oldHealth + " -> " + newHealth);
});

// A description kept past its event no longer reaches the hit's record.
addEventHandler("onPlayerMessage", function(pid, text) {
  try print("kept description: " + ::kept.damage);
  catch (e) print("kept description: " + e);
});

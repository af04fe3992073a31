#pragma once
// What the characters reach of the rest of the server. The world sits below
// the server object, so the server fills these pointers at start-up and
// clears them at shutdown; tests fill them with their own instances. A null
// network drops sends, a null streamer skips the streamer's steps.
#include <cstdint>
#include <memory>

class Logger;
class Network;
class FaceAniRegistry;
class GroundItemContainer;
class NPC;
class RemotePlayer;

// What a character asks of the streamer (a player's world change and
// respawn, a client's world entry); the streamer implements it.
class CharacterStreaming {
 public:
  // Puts the character in; nothing when it is already in.
  virtual void add(const std::shared_ptr<NPC>& character) {}
  // Takes the character out of the streamer; with `notify` its viewers get
  // an unstream packet and the unspawn event. False when it was not in. It
  // is out even when this throws (memory short).
  virtual bool remove(NPC& character, Network& network, bool notify) = 0;
  // Brings the player's view up to date at once.
  virtual void updateVisibleFor(RemotePlayer& player, Network& network) = 0;
  // Tells the network thread again which players see the character (a
  // spawn, after its spawn command).
  virtual void renewRelays(const NPC& character, Network& network) {}

 protected:
  ~CharacterStreaming() = default;
};

struct WorldServices {
  Network* network = nullptr;
  CharacterStreaming* streamer = nullptr;
  const FaceAniRegistry* faceAnis = nullptr;
  // The server's ground items; null skips every ground-item step.
  GroundItemContainer* groundItems = nullptr;
  // The millisecond clock (platform::nowMs64's); null means the process
  // clock. Tests set a fake.
  uint64_t (*clock)() = nullptr;
  // The server's log for the world's own lines; null means the global one.
  Logger* log = nullptr;
};

WorldServices& worldServices();
// The world's "now": the process's monotonic milliseconds unless a test
// clock is set. Its moments never wrap; they are compared as signed
// differences (platform::msSince), so that one stamped inside a pass, after
// the pass read its now, counts as just made.
uint64_t worldNow();

#pragma once
// The per-tick synchronisation of the world: the pass over every character
// (pings from the network thread, then each player's and each NPC's tick:
// automatic respawn and its sync object), then the paced broadcasts.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "world/player_sync_state.h"

class Network;
class CharacterManager;
class NPC;

class CPlayerSync {
 public:
  virtual ~CPlayerSync() = default;
  // Walks a snapshot of the lists: a tick's events may create or remove
  // characters, and a removed one is not ticked again.
  virtual void tick(Network& network, CharacterManager& characters, uint64_t now);

 private:
  // The snapshot (id and character), kept between ticks for its storage.
  std::vector<std::pair<int32_t, NPC*>> snapshot_;
};

class PlayerSyncHolder {
 public:
  // Without a game-time or ground-item step those steps do nothing; the
  // rate step sends kServerFps to every player.
  PlayerSyncHolder(Network& network, PlayerSyncSteps steps);
  ~PlayerSyncHolder();

  // One main-loop tick: the pass, then the paced steps, at the world's now.
  void tick();
  void tick(uint64_t now);

  PlayerSyncState& state() { return *state_; }

 private:
  Network& network_;
  PlayerSyncSteps steps_;
  std::unique_ptr<CPlayerSync> pass_;
  std::unique_ptr<PlayerSyncState> state_;
};

// kServerFps with the ticks run since the previous one, to every player.
void sendServerFps(Network& network, uint32_t ticks);

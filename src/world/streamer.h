#pragma once
// Decides which characters each player sees. A player sees a character of
// its world and virtual world that is spawned, not invisible and near enough
// to the player's view position; when that changes the player is sent the
// character's spawn or unstream packet, the script events are raised, both
// visibility sets are kept in step, and the network thread learns whose
// relayed packets go to whom.
//
// Script handlers run inside the passes and may create, destroy, spawn,
// unspawn or move characters: the passes walk copies and, once the world's
// generation has moved, skip what is no longer held and check visibility
// again.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/vector.h"
#include "world/streamer_grid.h"
#include "world/streamer_settings.h"
#include "world/world_services.h"

class Network;
class NPC;
class RemotePlayer;
class StreamedChanges;

struct VisibilityResult {
  bool visible = false;
  bool sameVirtualWorld = false;
  bool sameWorld = false;
};

struct StreamerQuery {
  zVEC3 position;
  int32_t radius = 0;  // cm
  int32_t virtualWorld = 0;
  std::string world;
};

class Streamer : public CharacterStreaming {
 public:
  static constexpr float kCellSize = 1000.0f;

  // `reserveNodes` is a capacity hint for the grid, not a limit.
  explicit Streamer(size_t reserveNodes);

  void configure(const StreamerSettings& settings) { this->settings = settings; }

  // Puts the character into the streamer; it is first seen (and first sees
  // others) at the next refresh. Nothing happens when it is already in; a
  // shortage leaves it out (and is thrown).
  void add(const std::shared_ptr<NPC>& character);
  // Takes it out of the streamer, every list and every visible set; with
  // `notify` its viewers are sent its unstream packet and the unspawn event
  // is raised. False when it was not in the streamer. A shortage takes it
  // out all the same, telling neither the network thread nor the viewers,
  // and is thrown then.
  bool remove(NPC& character, Network& network, bool notify) override;
  // Moves every grid node to its character's position, then updates the
  // view of every player.
  void refresh(Network& network);
  // The same refresh spread over the main loop's ticks. beginRefresh starts a
  // round at `now` with the players then in the streamer, after finishing
  // the round before it (so that every player of a round is updated once);
  // the round gives player i of n its turn at now + i * span / n, in the
  // order of `players`. continueRefresh, called on the ticks between, updates
  // the players whose turn has come (players gone from the streamer are
  // skipped; players added meanwhile have their turn when the span is
  // over). Every grid node follows its character before any player is
  // updated.
  //
  // A player's first update after it came into the streamer (the first
  // that finds it spawned) spawns all it sees at once, far more work than
  // any later one: in a spread round at
  // most kFirstUpdatesPerCall of them are made by one call (one tick), and
  // those left over wait at the head of the round (or, at the next
  // beginRefresh, of the next one). refresh() is not bounded.
  static constexpr size_t kFirstUpdatesPerCall = 4;
  void beginRefresh(Network& network, uint64_t now, uint32_t span);
  void continueRefresh(Network& network, uint64_t now);
  // Players of the round under way still waiting for their turn.
  size_t refreshPending() const { return round_.size() - roundNext_; }
  void updateVisibleFor(RemotePlayer& player, Network& network) override;
  // An unspawn empties the character's relay list on the network thread,
  // but its viewers keep it until their next update: spawned again before
  // that, it would reach none of them. Re-posts each viewer, removed first,
  // so that a character that was never unspawned keeps one entry each.
  void renewRelays(const NPC& character, Network& network) override;
  VisibilityResult isVisible(const NPC& viewer, const NPC& target) const;
  // Each player gets the positions of the players of its world and virtual
  // world that it does not see (kStreamerInfo).
  void sendInfo(Network& network);
  // Spawned characters (players and NPCs) of the query's world (ASCII case
  // ignored) and virtual world within its radius of its position (x-z
  // plane), in grid order. Looked for in the grid, where the last refresh
  // put them; spawn state and distance are taken as they are now.
  std::vector<NPC*> findNearbyPlayers(const StreamerQuery& query) const;

  // Whether the character is in the streamer.
  bool contains(const NPC& character) const;

  StreamerGrid grid;
  StreamerSettings settings;
  std::vector<std::shared_ptr<NPC>> characters;      // in order of addition
  std::vector<std::shared_ptr<RemotePlayer>> players;  // the players among them

 private:
  // Updates the round's players up to (not including) index `end`, while
  // the call's first updates last.
  void refreshUpTo(Network& network, size_t end);
  void continueRound(Network& network, uint64_t now);
  // The two passes of updateVisibleFor. The drop pass answers what stays on
  // the player's list, in ascending order; the add pass, over the cells
  // around the player, spawns what came into view (and drops what a
  // handler moved out of it meanwhile). `start`: the world's generation
  // when the update began.
  std::vector<int32_t> dropPass(RemotePlayer& player, StreamedChanges& changes, uint64_t start);
  void addPass(RemotePlayer& player, StreamedChanges& changes, const std::vector<int32_t>& kept, uint64_t start);
  // Spawns `c` for the player after its spawn event, unless the event is
  // cancelled or its handlers (or those of the script actions written for
  // it) took the pair apart.
  void spawnFor(RemotePlayer& player, const std::shared_ptr<NPC>& c, StreamedChanges& changes);

  std::vector<StreamerGrid::Entry> queryBuffer_;
  // The refresh round under way: its players (not held: one that leaves is
  // not kept alive for the rest of the round), the next one's index, and
  // when and over how long it runs.
  std::vector<std::weak_ptr<RemotePlayer>> round_;
  size_t roundSize_ = 0;  // players at the round's beginning
  size_t roundWaiting_ = 0;  // of them at its head, left waiting by the round before
  size_t roundNext_ = 0;
  uint64_t roundStart_ = 0;  // worldNow()
  uint32_t roundSpan_ = 0;
  // Players not updated while spawned since they came into the streamer,
  // and how many more such first updates the call under way may make.
  std::unordered_set<const RemotePlayer*> notUpdated_;
  size_t firstUpdatesLeft_ = 0;
};

#include "world/streamer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "network/network.h"
#include "network/packets/character_packets.h"
#include "platform/clock.h"
#include "world/character_manager.h"
#include "world/npc.h"
#include "world/remote_player.h"
#include "world/world_events.h"
#include "world/world_generation.h"

namespace {

constexpr size_t kInfoEntries = 16;  // entries per kStreamerInfo packet

}  // namespace

// The visibility changes of one step, for the network thread. They are
// posted before every script event, so that whatever a handler changes
// reaches the network thread after them, in the order it happened.
class StreamedChanges {
 public:
  explicit StreamedChanges(Network& network) : network_(network) {}
  ~StreamedChanges() { post(); }
  StreamedChanges(const StreamedChanges&) = delete;
  StreamedChanges& operator=(const StreamedChanges&) = delete;

  void add(int32_t slot, int32_t operation, const netkit::SystemAddress& viewer) {
    if (dropped_) return;
    if (!command_) command_ = std::make_shared<NetUpdateStreamedCommand>();
    command_->updates.push_back({slot, operation, viewer});
  }
  // Room for `count` more changes: adding them then asks for no memory.
  void reserve(size_t count) {
    if (!command_) command_ = std::make_shared<NetUpdateStreamedCommand>();
    command_->updates.reserve(command_->updates.size() + count);
  }
  // The network thread is not told of this step's changes (no memory for them).
  void drop() {
    dropped_ = true;
    command_.reset();
  }
  void post() {
    if (command_) network_.postCommand(std::move(command_));
    command_.reset();
  }

 private:
  Network& network_;
  std::shared_ptr<NetUpdateStreamedCommand> command_;
  bool dropped_ = false;
};

namespace {

// Room for one more entry, growing as push_back would: the push that
// follows asks for no memory.
template <class List>
void makeRoomForOne(List& list) {
  if (list.size() == list.capacity()) list.reserve(list.empty() ? 4 : 2 * list.size());
}

// The player stops seeing c: both sets, the relay, the packet, the event.
void unstream(RemotePlayer& player, NPC& c, StreamedChanges& changes) {
  const int32_t id = c.id;
  player.visibleList.erase(id);
  c.getVisibleTo().erase(player.id);
  WorldGeneration::advance();
  changes.add(id, StreamedUpdate::kRemove, player.getSystemAddress());
  c.sendUnstreamTo(player);
  changes.post();
  worldEvents().onPlayerUnspawnForPlayer(player.id, id);
}

}  // namespace

Streamer::Streamer(size_t reserveNodes) : grid(kCellSize, reserveNodes) {}

bool Streamer::contains(const NPC& character) const {
  const StreamerGrid::Node* node = grid.node(character.gridHandle);
  return node && node->object == &character;
}

void Streamer::add(const std::shared_ptr<NPC>& character) {
  if (!character || contains(*character)) return;
  const bool player = character->kind() == CharacterKind::kPlayer;
  // A player that comes during a refresh round has its turn when the round
  // ends, not an interval later.
  const bool joinsRound = player && roundNext_ < round_.size();
  // It is in every list of the streamer or in none: the room is made first,
  // and a shortage on the way leaves it out of all of them.
  makeRoomForOne(characters);
  if (player) makeRoomForOne(players);
  if (joinsRound) makeRoomForOne(round_);
  const auto* asPlayer = player ? static_cast<const RemotePlayer*>(character.get()) : nullptr;
  if (player) notUpdated_.insert(asPlayer);
  try {
    character->gridHandle = grid.insert(character->position, character.get());
  } catch (...) {
    if (player) notUpdated_.erase(asPlayer);
    throw;
  }
  characters.push_back(character);
  WorldGeneration::advance();
  if (!player) return;
  players.push_back(std::static_pointer_cast<RemotePlayer>(character));
  if (joinsRound) round_.push_back(players.back());
}

bool Streamer::remove(NPC& character, Network& network, bool notify) {
  if (!contains(character)) return false;
  CharacterManager& manager = CharacterManager::instance();
  const int32_t id = character.id;
  const netkit::SystemAddress& address = character.getSystemAddress();
  const CharacterIdSet& seen = character.getVisibleList();

  // What the removal asks for is made first. Without memory for it the
  // character still leaves every list and set (the streamer must keep none
  // that is gone), but the network thread is not told (relays to and from
  // a player end with its connection) and no viewer is; the shortage is
  // thrown once the character is out.
  StreamedChanges changes(network);
  // Each viewer with its grid handle, which changes when it leaves the streamer.
  std::vector<std::pair<std::shared_ptr<RemotePlayer>, uint32_t>> viewers;
  std::exception_ptr shortage;
  try {
    changes.reserve(character.getVisibleTo().size() + (address.isUnassigned() ? 0 : seen.size()));
    if (notify) viewers.reserve(character.getVisibleTo().size());
  } catch (const std::bad_alloc&) {
    shortage = std::current_exception();
    changes.drop();
  }

  grid.erase(character.gridHandle);
  character.gridHandle = (character.gridHandle & 0xFF000000u) | StreamerGrid::kNoNode;

  // Kept alive until the last notice has gone out.
  std::shared_ptr<NPC> self;
  if (auto it = std::find_if(characters.begin(), characters.end(), [&](const auto& c) { return c.get() == &character; });
      it != characters.end()) {
    self = std::move(*it);
    characters.erase(it);
  }

  for (const int32_t seenId : seen)
    if (const std::shared_ptr<NPC> c = manager.get(seenId)) c->getVisibleTo().erase(id);

  for (const int32_t viewerId : character.getVisibleTo()) {
    const std::shared_ptr<RemotePlayer> p = manager.getPlayer(viewerId);
    if (!p) continue;
    p->visibleList.erase(id);
    // The removed character's own relays stop too: a world change is not
    // followed by an unspawn that would clear them.
    changes.add(id, StreamedUpdate::kRemove, p->getSystemAddress());
    if (notify && !shortage) viewers.emplace_back(p, p->gridHandle);
  }

  if (!address.isUnassigned()) {
    for (const int32_t seenId : seen) changes.add(seenId, StreamedUpdate::kRemove, address);
    std::erase_if(players, [&](const auto& p) { return p.get() == &character; });
  }
  // Only players see others; an NPC's list is always empty.
  if (character.kind() == CharacterKind::kPlayer) {
    static_cast<RemotePlayer&>(character).visibleList.clear();
    notUpdated_.erase(static_cast<const RemotePlayer*>(&character));
  }
  character.getVisibleTo().clear();
  WorldGeneration::advance();
  changes.post();
  if (shortage) std::rethrow_exception(shortage);

  const WorldWatch watch;
  for (const auto& [p, handle] : viewers) {
    // Once handlers of the notices changed the world, a viewer may be gone,
    // in another world (its client forgot every character) or shown the
    // character again.
    if (watch.changed() && (!manager.holds(*p) || p->gridHandle != handle || p->visibleList.contains(id))) continue;
    character.sendUnstreamTo(*p);
    worldEvents().onPlayerUnspawnForPlayer(p->id, id);
  }
  return true;
}

void Streamer::renewRelays(const NPC& character, Network& network) {
  CharacterManager& manager = CharacterManager::instance();
  StreamedChanges changes(network);
  for (const int32_t viewerId : character.getVisibleTo()) {
    const std::shared_ptr<RemotePlayer> p = manager.getPlayer(viewerId);
    if (!p) continue;
    changes.add(character.id, StreamedUpdate::kRemove, p->getSystemAddress());
    changes.add(character.id, StreamedUpdate::kAdd, p->getSystemAddress());
  }
}

void Streamer::refresh(Network& network) { beginRefresh(network, roundStart_, 0); }

void Streamer::beginRefresh(Network& network, uint64_t now, uint32_t span) {
  firstUpdatesLeft_ = span == 0 ? SIZE_MAX : kFirstUpdatesPerCall;
  refreshUpTo(network, round_.size());
  // Players the bound left waiting go first in the new round.
  std::vector<std::weak_ptr<RemotePlayer>> next;
  std::unordered_set<const RemotePlayer*> waiting;
  for (size_t i = roundNext_; i < round_.size(); ++i) {
    const std::shared_ptr<RemotePlayer> p = round_[i].lock();
    if (p && contains(*p) && waiting.insert(p.get()).second) next.push_back(p);
  }
  for (const auto& p : players)
    if (!waiting.contains(p.get())) next.push_back(p);
  roundWaiting_ = waiting.size();
  round_ = std::move(next);
  roundSize_ = round_.size();
  roundNext_ = 0;
  roundStart_ = now;
  roundSpan_ = span;
  continueRound(network, now);
}

void Streamer::continueRefresh(Network& network, uint64_t now) {
  firstUpdatesLeft_ = kFirstUpdatesPerCall;
  continueRound(network, now);
}

void Streamer::continueRound(Network& network, uint64_t now) {
  if (roundNext_ >= round_.size()) return;
  const auto elapsed = static_cast<uint64_t>(std::max<int64_t>(platform::msSince(roundStart_, now), 0));
  // Player i of the n the round began with has its turn i * span / n ms
  // into it, so that the updates are spread evenly over the span; players
  // that came later, when the span is over; those left waiting by the
  // round before, at once.
  const size_t n = roundSize_;
  if (elapsed >= roundSpan_) return refreshUpTo(network, round_.size());
  refreshUpTo(network, std::max(std::min(static_cast<size_t>(elapsed * n / roundSpan_) + 1, n), roundWaiting_));
}

void Streamer::refreshUpTo(Network& network, size_t end) {
  if (roundNext_ >= end) return;
  for (const auto& c : characters) grid.move(c->gridHandle, c->position);
  // Events of an update may begin a new round (a script's refresh): the
  // index is read anew every time.
  while (roundNext_ < end && roundNext_ < round_.size()) {
    const std::shared_ptr<RemotePlayer> p = round_[roundNext_].lock();
    // The first update that finds it spawned is the one that spawns much.
    const bool first = p && p->spawned && notUpdated_.contains(p.get());
    if (first && firstUpdatesLeft_ == 0) return;  // its turn is the next call's
    ++roundNext_;
    if (!p || !contains(*p)) continue;
    if (first) {
      --firstUpdatesLeft_;
      notUpdated_.erase(p.get());
    }
    updateVisibleFor(*p, network);
  }
}

VisibilityResult Streamer::isVisible(const NPC& viewer, const NPC& target) const {
  VisibilityResult r;
  r.sameWorld = viewer.world == target.world;
  r.sameVirtualWorld = viewer.virtualWorld == target.virtualWorld;
  if (!target.spawned || target.invisible || !r.sameWorld || !r.sameVirtualWorld) return r;
  const zVEC3 v = viewer.getViewPosition();
  const zVEC3& t = target.position;
  r.visible = zVEC3::distance2d(v, t) <= static_cast<float>(settings.radius) &&
              std::fabs(v.y - t.y) <= static_cast<float>(settings.height);
  return r;
}

void Streamer::updateVisibleFor(RemotePlayer& player, Network& network) {
  StreamedChanges changes(network);
  const uint64_t start = WorldGeneration::now();
  const std::vector<int32_t> kept = dropPass(player, changes, start);
  if (player.spawned && contains(player)) addPass(player, changes, kept, start);
}

std::vector<int32_t> Streamer::dropPass(RemotePlayer& player, StreamedChanges& changes, uint64_t start) {
  CharacterManager& manager = CharacterManager::instance();
  // Over a copy: while the world is unchanged the copy is the list.
  const std::vector<int32_t> seen(player.visibleList.begin(), player.visibleList.end());
  std::vector<int32_t> kept;
  kept.reserve(seen.size());
  for (const int32_t id : seen) {
    if (WorldGeneration::changedSince(start) && !player.visibleList.contains(id)) continue;
    NPC* c = manager.peek(id);
    if (!c) {
      g_logger.error("Character '", id, "' on visible list of '", player.name, "' does not exist!");
      player.visibleList.erase(id);
      WorldGeneration::advance();
      continue;
    }
    if (player.spawned && isVisible(player, *c).visible) {
      kept.push_back(id);
      continue;
    }
    unstream(player, *manager.get(id), changes);
  }
  return kept;
}

void Streamer::addPass(RemotePlayer& player, StreamedChanges& changes, const std::vector<int32_t>& kept,
                       uint64_t start) {
  CharacterManager& manager = CharacterManager::instance();
  std::vector<int32_t> nearby;
  {
    std::vector<StreamerGrid::Entry>& entries = queryBuffer_;
    entries.clear();
    grid.query(player.position, static_cast<int32_t>(settings.radius), entries);
    nearby.reserve(entries.size());
    for (const StreamerGrid::Entry& e : entries) {
      if (!e.object) {
        g_logger.error("Player '", e.handle, "' on grid of '", player.name, "' does not exist!");
        continue;
      }
      nearby.push_back(e.object->id);
    }
  }
  for (const int32_t id : nearby) {
    const bool changed = WorldGeneration::changedSince(start);
    if (changed && !(player.spawned && contains(player))) break;
    if (id == player.id) continue;
    // While the world is unchanged, what the drop pass kept is still visible.
    if (!changed && std::binary_search(kept.begin(), kept.end(), id)) continue;
    const bool listed = changed && player.visibleList.contains(id);
    NPC* target = manager.peek(id);
    if (!target || !contains(*target)) continue;
    const bool visible = isVisible(player, *target).visible;
    if (visible == listed) continue;  // nothing changes
    if (visible)
      spawnFor(player, manager.get(id), changes);
    else
      unstream(player, *manager.get(id), changes);
  }
}

void Streamer::spawnFor(RemotePlayer& player, const std::shared_ptr<NPC>& c, StreamedChanges& changes) {
  const int32_t id = c->id;
  const auto stillSpawns = [&] {
    return player.spawned && contains(player) && CharacterManager::instance().holds(*c) && contains(*c) &&
           !player.visibleList.contains(id) && isVisible(player, *c).visible;
  };
  changes.post();
  WorldWatch watch;
  if (worldEvents().onPlayerSpawnForPlayer(player.id, id)) return;  // tried again next refresh
  if (watch.changed() && !stillSpawns()) return;
  watch.reset();
  // An NPC's pending actions are written now, script actions running
  // their code: before the pair is taken for good.
  const std::vector<NetStream> pendingActions = c->encodePendingActions();
  if (watch.changed() && !stillSpawns()) return;
  if (c->kind() == CharacterKind::kPlayer)
    c->sendPlayerSpawnTo(player);
  else
    c->sendNpcSpawnTo(player, pendingActions);
  player.visibleList.insert(id);
  c->getVisibleTo().insert(player.id);
  WorldGeneration::advance();
  changes.add(id, StreamedUpdate::kAdd, player.getSystemAddress());
}

void Streamer::sendInfo(Network& network) {
  std::vector<const RemotePlayer*> candidates;
  candidates.reserve(128);
  for (const auto& v : players) {
    candidates.clear();
    for (const auto& p : players) {
      if (p == v) continue;
      const VisibilityResult r = isVisible(*v, *p);
      if (!r.visible && r.sameVirtualWorld && r.sameWorld) candidates.push_back(p.get());
    }
    size_t n = candidates.size();
    while (n > 0) {
      const size_t count = std::min(n, kInfoEntries);
      PacketStreamerInfo packet;
      packet.entries.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        const RemotePlayer& c = *candidates[n - 1 - i];
        packet.entries.push_back({c.id, c.position, c.angle});
      }
      NetStream s;
      packets::writePacket(s, packet);
      network.send(s, netkit::LOW_PRIORITY, netkit::UNRELIABLE, 0, v->getSystemAddress());
      n -= count;
    }
  }
}

std::vector<NPC*> Streamer::findNearbyPlayers(const StreamerQuery& query) const {
  std::vector<NPC*> found;
  const float radius = static_cast<float>(query.radius);
  for (const StreamerGrid::Entry& e : grid.query(query.position, query.radius)) {
    NPC* c = e.object;
    // Scripts write world names in either case (setPlayerWorld stores them
    // as given): the query finds the world whatever case either was written
    // in, while streaming keeps comparing them exactly.
    if (c && c->spawned && c->virtualWorld == query.virtualWorld && equalsIgnoreCase(c->world, query.world) &&
        zVEC3::distance2d(c->position, query.position) <= radius)
      found.push_back(c);
  }
  return found;
}

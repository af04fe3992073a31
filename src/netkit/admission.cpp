#include "netkit/admission.h"

namespace netkit {
namespace {

// Milliseconds from `since` to `now`; 0 for a moment not yet reached.
uint32_t elapsedMs(uint32_t since, uint32_t now) { return static_cast<int32_t>(now - since) > 0 ? now - since : 0; }

}  // namespace

bool chargesAddress(Ending ending) {
  switch (ending) {
    // Not the client's doing.
    case Ending::kTooSoon:
    case Ending::kNoPlace:
    case Ending::kServerFailure:
    case Ending::kNoFreeConnection:
      return false;
    default:
      return true;
  }
}

Admission::Admission(size_t slots, uint32_t room, uint32_t perAddress) : room_(room), perAddress_(perAddress) {
  reset(slots);
}

void Admission::reset(size_t slots) {
  places_.assign(slots, Place{});
  bound_ = 0;
  connectIds_.clear();
  shares_.clear();
  roomPlaces_ = 0;
}

void Admission::setLimitLoopback(bool on) {
  limitLoopback_ = on;
  budget_.setExemptLoopback(!on);
  limiter_.setExemptLoopback(!on);
}

uint32_t Admission::shareOf(uint32_t ip) const {
  const auto it = shares_.find(ip);
  return it == shares_.end() ? 0 : it->second;
}

size_t Admission::slotOf(uint32_t connectId) const {
  const auto it = connectIds_.find(connectId);
  return it == connectIds_.end() ? kNone : it->second;
}

Admission::Decision Admission::consider(uint32_t ip, uint32_t connectId, bool proven, uint32_t now) {
  // An address that keeps failing its handshakes waits, at no cost to us.
  if (!budget_.allows(ip, clock_.peek(now))) {
    ++counts_.turnedAway;
    return {};
  }
  // A repeat of a connect under way, or an id another connection holds (the
  // framing finds a connection's keys by it).
  if (connectIds_.contains(connectId)) return {};
  const bool shareFull = limits(ip) && shareOf(ip) >= perAddress_;
  if (!shareFull && roomPlaces_ < room_) return {Verdict::kAdmit};
  // Full: a place goes only to a sender that shows it receives our replies.
  if (!proven) {
    ++counts_.askedForProof;
    return {Verdict::kAskProof};
  }
  const size_t slot = victim(ip, reachOf(ip, now), now);
  if (slot == kNone) {
    // Nothing it may take: it waits for a place to end or lapse.
    ++counts_.turnedAway;
    return {};
  }
  ++counts_.evicted;
  return {Verdict::kAdmit, slot};
}

uint32_t Admission::answerDue(const Place& place) {
  if (place.stage == Stage::kBegun) return place.since + kUnansweredMs;
  // The challenge went out as the transport handshake finished; its answer
  // takes about one more round trip.
  const uint32_t roundTrip = std::min(elapsedMs(place.since, place.finished), kUnansweredMs);
  return place.finished + 2 * roundTrip + kAnswerSlackMs;
}

Admission::Reach Admission::reachOf(uint32_t ip, uint32_t now) const {
  if (!limits(ip)) return Reach::kAll;
  const uint32_t share = shareOf(ip);
  if (share >= perAddress_) return Reach::kOwnUnanswered;
  if (share > 0) return Reach::kOwnOrLapsed;
  const auto it = lostAt_.find(ip);
  return it != lostAt_.end() && clock_.peek(now) - it->second < kCooldownMs ? Reach::kLapsed : Reach::kAll;
}

size_t Admission::victim(uint32_t ip, Reach reach, uint32_t now) const {
  size_t best = kNone;
  bool bestRefused = false;
  int32_t bestDue = 0;
  for (size_t i = 0; i < bound_; ++i) {
    const Place& p = places_[i];
    if (!inRoom(p.stage)) continue;
    const bool refused = p.stage == Stage::kRefused;
    // Relative to now; of the refused, the oldest first.
    const auto due = static_cast<int32_t>((refused ? p.since : answerDue(p)) - now);
    const bool lapsed = refused || due <= 0;
    const bool own = p.ip == ip;
    const bool may = reach == Reach::kAll || (reach == Reach::kLapsed && lapsed) ||
                     (reach == Reach::kOwnOrLapsed && (own || lapsed)) ||
                     (reach == Reach::kOwnUnanswered && own && (lapsed || !p.proven));
    if (!may) continue;
    if (best == kNone || (refused && !bestRefused) || (refused == bestRefused && due < bestDue)) {
      best = i;
      bestRefused = refused;
      bestDue = due;
    }
  }
  return best;
}

void Admission::enterRoom(uint32_t ip) {
  ++roomPlaces_;
  ++shares_[ip];
}

void Admission::leaveRoom(uint32_t ip) {
  --roomPlaces_;
  const auto it = shares_.find(ip);
  if (it != shares_.end() && --it->second == 0) shares_.erase(it);
}

void Admission::begin(size_t slot, uint32_t ip, uint32_t connectId, bool proven, uint32_t now) {
  release(slot);  // whatever it held was let go without a word
  places_[slot] = Place{Stage::kBegun, proven, ip, connectId, now, now};
  taken(slot);
  connectIds_[connectId] = slot;
  enterRoom(ip);
}

const Admission::Place& Admission::finishTransport(size_t slot, uint32_t ip, uint32_t connectId, uint32_t now) {
  Place& p = places_[slot];
  if (p.stage == Stage::kBegun && p.connectId == connectId && p.ip == ip) {
    p.stage = Stage::kChallenged;
    p.finished = now;
    return p;
  }
  // Begun in another slot than foreseen, or never seen begin: the place
  // moves here, or is dated now.
  Place found{Stage::kChallenged, false, ip, connectId, now, now};
  const size_t was = slotOf(connectId);
  if (was != kNone && was != slot && places_[was].stage == Stage::kBegun && places_[was].ip == ip) {
    found.proven = places_[was].proven;
    found.since = places_[was].since;
    release(was);
  }
  release(slot);
  p = found;
  taken(slot);
  connectIds_[connectId] = slot;
  enterRoom(ip);
  return p;
}

bool Admission::tooSoon(uint32_t ip, uint32_t now) {
  return limitFrequency_ && !limiter_.allow(ip, clock_.at(now));
}

void Admission::refuse(size_t slot) {
  if (inRoom(places_[slot].stage)) places_[slot].stage = Stage::kRefused;
}

void Admission::seat(size_t slot, uint32_t ip, uint32_t connectId) {
  // Another connection's place (one let go without a word) is forgotten.
  if (places_[slot].connectId != connectId || places_[slot].ip != ip) release(slot);
  Place& p = places_[slot];
  if (inRoom(p.stage)) leaveRoom(p.ip);
  if (p.stage == Stage::kFree) {
    p = Place{Stage::kFree, false, ip, connectId, 0, 0};
    taken(slot);
    connectIds_[connectId] = slot;
  }
  p.stage = Stage::kSeated;
}

void Admission::release(size_t slot) {
  Place& p = places_[slot];
  if (p.stage == Stage::kFree) return;
  if (inRoom(p.stage)) leaveRoom(p.ip);
  const auto it = connectIds_.find(p.connectId);
  if (it != connectIds_.end() && it->second == slot) connectIds_.erase(it);
  p = Place{};
  while (bound_ > 0 && places_[bound_ - 1].stage == Stage::kFree) --bound_;
}

void Admission::end(size_t slot, Ending ending, uint32_t now) {
  const Place& p = places_[slot];
  // A place being turned away has had its ending already.
  if (p.stage == Stage::kFree || p.stage == Stage::kRefused || !p.proven) return;
  if (inRoom(p.stage)) lost(p.ip, now);
  if (chargesAddress(ending) && budget_.charge(p.ip, clock_.at(now))) ++counts_.charged;
}

void Admission::lost(uint32_t ip, uint32_t stamp) {
  if (!limits(ip)) return;
  const uint64_t now = clock_.at(stamp);
  // Pruned at most once a second, so that a full table costs no scan per loss.
  if (lostAt_.size() > 4096 && now - prunedAt_ >= 1000) {
    prunedAt_ = now;
    std::erase_if(lostAt_, [now](const auto& e) { return now - e.second >= kCooldownMs; });
  }
  const auto it = lostAt_.find(ip);
  if (it != lostAt_.end())
    it->second = now;
  else if (lostAt_.size() < kMaxCooling)
    lostAt_.emplace(ip, now);
}

void Admission::advance(uint32_t now) { clock_.at(now); }

void Admission::expired(uint32_t now, std::vector<std::pair<size_t, Ending>>& out) const {
  for (size_t i = 0; i < bound_; ++i) {
    const Place& p = places_[i];
    if ((p.stage == Stage::kBegun || p.stage == Stage::kChallenged) && elapsedMs(p.since, now) >= timeoutMs_)
      out.emplace_back(i, p.stage == Stage::kBegun ? Ending::kNeverAnswered : Ending::kSilent);
  }
}

}  // namespace netkit

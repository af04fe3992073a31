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
  // The buckets for an entry per slot, and one more for a place that comes
  // in before the one it replaces goes: no entry asks for more.
  if (slots > 0) {
    connectIds_.reserve(slots + 1);
    shares_.reserve(slots + 1);
  }
}

void Admission::prepare() {
  if (spareId_.empty()) {
    ConnectIds made;
    made.emplace(0, 0);
    spareId_ = made.extract(made.begin());
  }
  if (spareShare_.empty()) {
    Shares made;
    made.emplace(0, 0);
    spareShare_ = made.extract(made.begin());
  }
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

Admission::Decision Admission::consider(uint32_t ip, uint16_t port, uint32_t connectId, bool proven, uint32_t now) {
  // An address that keeps failing its handshakes waits, at no cost to us.
  if (!budget_.allows(ip, clock_.peek(now))) {
    ++counts_.turnedAway;
    return {};
  }
  if (const size_t holder = slotOf(connectId); holder != kNone) {
    // A repeat of a connect under way, or another client's on an id in use.
    const Place& held = places_[holder];
    if (held.from(ip, port)) return {};
    ++counts_.askedForProof;
    ++counts_.idsInUse;
    return {Verdict::kAskAgain};
  }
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
  if (const auto it = shares_.find(ip); it != shares_.end()) {
    ++it->second;
  } else {
    spareShare_.key() = ip;
    spareShare_.mapped() = 1;
    shares_.insert(std::move(spareShare_));
  }
  ++roomPlaces_;
}

void Admission::leaveRoom(uint32_t ip) {
  // Each place left as it entered: no count goes below zero, however the
  // calls come.
  if (roomPlaces_ > 0) --roomPlaces_;
  const auto it = shares_.find(ip);
  if (it == shares_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else if (spareShare_.empty()) {
    spareShare_ = shares_.extract(it);
  } else {
    shares_.erase(it);
  }
}

void Admission::forgetId(uint32_t connectId, size_t slot) {
  const auto it = connectIds_.find(connectId);
  if (it == connectIds_.end() || it->second != slot) return;
  if (spareId_.empty())
    spareId_ = connectIds_.extract(it);
  else
    connectIds_.erase(it);
}

void Admission::occupy(size_t slot, const Place& place) {
  prepare();
  // Nothing below asks for memory.
  if (inRoom(place.stage)) enterRoom(place.ip);
  if (const auto it = connectIds_.find(place.connectId); it != connectIds_.end()) {
    it->second = slot;
  } else {
    spareId_.key() = place.connectId;
    spareId_.mapped() = slot;
    connectIds_.insert(std::move(spareId_));
  }
  Place& p = places_[slot];
  if (p.stage != Stage::kFree) {
    if (inRoom(p.stage)) leaveRoom(p.ip);
    if (p.connectId != place.connectId) forgetId(p.connectId, slot);
  }
  p = place;
  taken(slot);
}

void Admission::begin(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId, bool proven, uint32_t now) {
  // Whatever the slot held was let go without a word.
  occupy(slot, Place{Stage::kBegun, proven, ip, port, connectId, now, now});
}

const Admission::Place& Admission::finishTransport(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId,
                                                   uint32_t now) {
  Place& p = places_[slot];
  if (p.stage == Stage::kBegun && p.connectId == connectId && p.from(ip, port)) {
    p.stage = Stage::kChallenged;
    p.finished = now;
    return p;
  }
  // Begun in another slot than foreseen, or never seen begin: the place
  // moves here, or is dated now.
  Place found{Stage::kChallenged, false, ip, port, connectId, now, now};
  const size_t was = slotOf(connectId);
  const bool moves = was != kNone && was != slot && places_[was].stage == Stage::kBegun && places_[was].from(ip, port);
  if (moves) {
    found.proven = places_[was].proven;
    found.since = places_[was].since;
  }
  occupy(slot, found);
  if (moves) release(was);
  return p;
}

bool Admission::tooSoon(uint32_t ip, uint32_t now) {
  return limitFrequency_ && !limiter_.allow(ip, clock_.at(now));
}

void Admission::refuse(size_t slot) {
  if (inRoom(places_[slot].stage)) places_[slot].stage = Stage::kRefused;
}

void Admission::seat(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId) {
  Place& p = places_[slot];
  if (p.stage != Stage::kFree && p.connectId == connectId && p.from(ip, port)) {
    if (inRoom(p.stage)) leaveRoom(p.ip);
    p.stage = Stage::kSeated;
    return;
  }
  // Another connection's place (one let go without a word) is forgotten.
  occupy(slot, Place{Stage::kSeated, false, ip, port, connectId, 0, 0});
}

void Admission::release(size_t slot) {
  Place& p = places_[slot];
  if (p.stage == Stage::kFree) return;
  if (inRoom(p.stage)) leaveRoom(p.ip);
  forgetId(p.connectId, slot);
  p = Place{};
  while (bound_ > 0 && places_[bound_ - 1].stage == Stage::kFree) --bound_;
}

void Admission::end(size_t slot, Ending ending, uint32_t now) {
  const Place& p = places_[slot];
  // A place being turned away has had its ending already.
  if (p.stage == Stage::kFree || p.stage == Stage::kRefused || !p.proven) return;
  const uint64_t at = clock_.at(now);
  // The loss is taken back should the charge find no memory.
  const Loss loss = inRoom(p.stage) ? lost(p.ip, at) : Loss{};
  try {
    if (chargesAddress(ending) && budget_.charge(p.ip, at)) ++counts_.charged;
  } catch (...) {
    takeBack(p.ip, loss);
    throw;
  }
}

Admission::Loss Admission::lost(uint32_t ip, uint64_t now) {
  if (!limits(ip)) return {};
  // Pruned at most once a second, so that a full table costs no scan per loss.
  if (lostAt_.size() > 4096 && now - prunedAt_ >= 1000) {
    prunedAt_ = now;
    std::erase_if(lostAt_, [now](const auto& e) { return now - e.second >= kCooldownMs; });
  }
  const auto it = lostAt_.find(ip);
  if (it != lostAt_.end()) {
    const Loss loss{Loss::Change::kMoved, it->second};
    it->second = now;
    return loss;
  }
  if (lostAt_.size() >= kMaxCooling) return {};
  lostAt_.emplace(ip, now);
  return {Loss::Change::kMade};
}

void Admission::takeBack(uint32_t ip, const Loss& loss) {
  const auto it = lostAt_.find(ip);
  if (it == lostAt_.end() || loss.change == Loss::Change::kNone) return;
  if (loss.change == Loss::Change::kMade)
    lostAt_.erase(it);
  else
    it->second = loss.was;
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

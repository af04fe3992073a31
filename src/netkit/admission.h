#pragma once
// Who may begin an incoming connection, and who keeps a place while it
// proves itself. Pure: slots are numbers (a transport's connection slots),
// time is passed in.
//
// Connections that have not proved the password wait in a room of their own
// (kRoom places, at most kPerAddress from one address, each for at most the
// handshake time-out), apart from the connections that did. A connect takes
// a place at once while the room and its address's share have one free;
// otherwise it is first asked to prove that its sender receives our replies
// (the transport answers it with a cookie and holds nothing), since anyone
// can send a connect that names any source address. A proven newcomer to a
// full room takes the place of one who is being turned away, or else the
// place whose answer was due first: a transport handshake is due
// kUnansweredMs after it began, a challenge twice the round trip its
// transport handshake took (plus kAnswerSlackMs) after it was sent. Places
// left silent past their due time go first, and a client far away keeps its
// place for as long as its round trips take, however fast others come.
// To a full share of its address a proven newcomer takes only a place of its
// own address that is being turned away, is overdue, or whose sender has not
// yet echoed anything it could not guess (a cookie or our challenge): the
// transport handshake alone can be finished blind, so connects forged in an
// address's name cannot keep that address out.
// Newcomers may come far faster than a far client's round trips, so a place
// still within its due time is taken only sparingly: by a newcomer of the
// same address (one address holding places of a full room only grows into
// places that are being turned away or overdue), or by a newcomer of an
// address that holds none and has not lost a proven place for kCooldownMs
// (a sender that reconnects as soon as it is let go then mostly waits for
// places that are overdue). Only places whose sender receives our replies
// count as lost, so forged connects cannot put an address in the cooldown.
//
// A connect id names one connection (the framing finds a connection's keys
// by it). A connect whose id a place holds is a repeat when it comes from
// that place's address and port, and is dropped as the transport drops it.
// From anywhere else it is another client's that drew the same id (ENet
// seeds a host's ids from its memory address and the time, so a host made
// where another was, within the same second, repeats them): it is asked to
// come again, as a full room asks for proof, and its client's next connect
// has an id of its own. Nothing is held for it.
//
// An address is charged a failure (FailureBudget) only when a sender that
// has shown it receives our replies fails: with a cookie, or by echoing the
// challenge. Everything before that costs the sender its place and nothing
// else. Past its budget an address's connects are dropped unseen, before
// anything is made for them. Loopback addresses are exempt from the
// per-address limits unless told otherwise.
//
// Memory running out costs the call under way and nothing else: a call
// that fails for it leaves the places, the tables and the counts as they
// were, so that nobody is kept out once memory is back. A place takes no
// memory of its own: what it needs in the tables is made ahead (prepare),
// and what a place let go of is kept for the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netkit/handshake.h"
#include "netkit/rate_limiter.h"
#include "platform/clock.h"

namespace netkit {

// Whether a handshake that ends this way is a failure of its address (when
// its sender has shown that it receives our replies).
bool chargesAddress(Ending ending);

class Admission {
 public:
  static constexpr uint32_t kRoom = 1024;
  static constexpr uint32_t kPerAddress = 4;
  static constexpr uint32_t kDefaultTimeoutMs = 5000;
  // A transport handshake begun this long ago and not finished is taken for
  // one that will never be (a round trip takes less).
  static constexpr uint32_t kUnansweredMs = 1000;
  // Beyond twice its round trip, what an answer to our challenge may take
  // (scheduling on both sides).
  static constexpr uint32_t kAnswerSlackMs = 250;
  // How long an address that lost a proven place may take only places that
  // are being turned away or overdue from a full room.
  static constexpr uint32_t kCooldownMs = 10000;
  // Addresses remembered for the cooldown; beyond that (only senders that
  // receive our replies, from as many addresses, fill it) a further address
  // is not remembered and is treated as one never seen.
  static constexpr size_t kMaxCooling = 65536;
  static constexpr size_t kNone = SIZE_MAX;

  enum class Stage : uint8_t {
    kFree,
    kBegun,       // in the room: transport handshake begun
    kChallenged,  // in the room: transport handshake done, challenged
    kRefused,     // in the room: being turned away
    kSeated,      // out of the room: accepted, or connected out
  };
  struct Place {
    Stage stage = Stage::kFree;
    bool proven = false;  // its sender has shown it receives our replies
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t connectId = 0;
    uint32_t since = 0;     // when its transport handshake began
    uint32_t finished = 0;  // when it finished (challenged)
    bool from(uint32_t sender, uint16_t senderPort) const { return ip == sender && port == senderPort; }
  };
  // When the place's next answer is due (a place in the room, not refused).
  static uint32_t answerDue(const Place& place);

  // kAskProof and kAskAgain are both answered with a cookie: the client
  // connects again with it (under a new connect id).
  enum class Verdict : uint8_t { kAdmit, kAskProof, kAskAgain, kIgnore };
  struct Decision {
    Verdict verdict = Verdict::kIgnore;
    size_t evict = kNone;  // with kAdmit: the slot whose place goes to the newcomer
  };

  // Unproven connections kept out: connects dropped unseen, places given to
  // newcomers, connects answered with a cookie (asked for proof, or to come
  // again: idsInUse of them); and failures charged.
  struct Counts {
    uint64_t turnedAway = 0;
    uint64_t evicted = 0;
    uint64_t askedForProof = 0;
    uint64_t idsInUse = 0;
    uint64_t charged = 0;
  };

  explicit Admission(size_t slots = 0, uint32_t room = kRoom, uint32_t perAddress = kPerAddress);
  // Frees every slot (the settings, counts and budget stay).
  void reset(size_t slots);
  // Makes ahead what the next place to begin or be seated needs (what may
  // fail for memory): a step that gives up another's place for a newcomer
  // then fails before that or not at all.
  void prepare();

  // Places of the room (at most the constructor's).
  void setRoom(uint32_t places) { room_ = places; }
  // Time a place has from its transport handshake to its proof.
  void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }
  uint32_t timeoutMs() const { return timeoutMs_; }
  // Whether loopback addresses count toward the per-address limits.
  void setLimitLoopback(bool on);
  // One connection begun per address per ConnectionRateLimiter window.
  void setLimitFrequency(bool on) { limitFrequency_ = on; }

  // A connect from ip and port for connectId; proven: it carries a valid cookie.
  Decision consider(uint32_t ip, uint16_t port, uint32_t connectId, bool proven, uint32_t now);
  // The admitted connect took `slot` (an evicted place was released first).
  void begin(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId, bool proven, uint32_t now);
  // The transport handshake of `slot` finished; its place (dated from its
  // begin when it is the same connect, else from now).
  const Place& finishTransport(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId, uint32_t now);
  // Whether ip began another connection too recently.
  bool tooSoon(uint32_t ip, uint32_t now);
  // The sender of `slot` echoed our challenge.
  void prove(size_t slot) { places_[slot].proven = true; }
  void refuse(size_t slot);
  // Leaves the room (proved), or takes a slot outside it (connecting out).
  void seat(size_t slot, uint32_t ip, uint16_t port, uint32_t connectId);
  void release(size_t slot);
  // The handshake of `slot` ends so: a failure of its address when the
  // ending is one and its sender is proven. The slot is not released.
  void end(size_t slot, Ending ending, uint32_t now);
  // Places past the deadline, with how they ended; nothing is released.
  void expired(uint32_t now, std::vector<std::pair<size_t, Ending>>& out) const;
  // The time, told often (the per-address tables keep moments for weeks
  // when no connect comes).
  void advance(uint32_t now);

  const Place& place(size_t slot) const { return places_[slot]; }
  size_t slots() const { return places_.size(); }
  // One past the last slot whose place is not free: the slots worth a look.
  size_t bound() const { return bound_; }
  // Places of the room in use.
  uint32_t roomPlaces() const { return roomPlaces_; }
  uint32_t shareOf(uint32_t ip) const;
  // The slot holding connectId, or kNone.
  size_t slotOf(uint32_t connectId) const;
  const Counts& counts() const { return counts_; }

 private:
  using ConnectIds = std::unordered_map<uint32_t, size_t>;
  using Shares = std::unordered_map<uint32_t, uint32_t>;
  // What a loss changed in lostAt_, to take it back.
  struct Loss {
    enum class Change : uint8_t { kNone, kMade, kMoved } change = Change::kNone;
    uint64_t was = 0;
  };

  static bool inRoom(Stage stage) { return stage == Stage::kBegun || stage == Stage::kChallenged || stage == Stage::kRefused; }
  bool limits(uint32_t ip) const { return limitLoopback_ || (ip >> 24) != 127; }
  // Which places of a full room a proven newcomer of ip may take.
  enum class Reach : uint8_t {
    kOwnUnanswered,  // its full share: its own refused, overdue or unproven
    kOwnOrLapsed,    // it holds places: its own, or anyone's refused or overdue
    kLapsed,         // it lost a place lately: anyone's refused or overdue
    kAll,
  };
  Reach reachOf(uint32_t ip, uint32_t now) const;
  // The place to give up for a proven newcomer of ip: refused first, then
  // the one whose answer was due first.
  size_t victim(uint32_t ip, Reach reach, uint32_t now) const;
  Loss lost(uint32_t ip, uint64_t now);
  void takeBack(uint32_t ip, const Loss& loss);
  // Puts `place` in `slot`, letting go of what the slot held: made ahead
  // first, so that nothing changes when memory is short.
  void occupy(size_t slot, const Place& place);
  // None of these asks for memory (enterRoom takes what prepare made).
  void enterRoom(uint32_t ip);
  void leaveRoom(uint32_t ip);
  void forgetId(uint32_t connectId, size_t slot);
  void taken(size_t slot) { bound_ = std::max(bound_, slot + 1); }

  std::vector<Place> places_;
  size_t bound_ = 0;
  // Each holds at most one entry per slot (one more while a place replaces
  // another), and has the buckets for that from reset on: an entry comes
  // and goes without asking for memory.
  ConnectIds connectIds_;
  Shares shares_;
  // An entry of each made ahead (prepare), or left by a place let go.
  ConnectIds::node_type spareId_;
  Shares::node_type spareShare_;
  // Per address: when it last lost a proven place (clock_'s).
  std::unordered_map<uint32_t, uint64_t> lostAt_;
  uint64_t prunedAt_ = 0;
  // The time widened for every per-address table here (cool-downs, budgets,
  // attempts): their entries may be weeks old when next looked at.
  platform::WideMs clock_;
  FailureBudget budget_;
  ConnectionRateLimiter limiter_;
  Counts counts_;
  uint32_t room_;
  uint32_t perAddress_;
  uint32_t roomPlaces_ = 0;
  uint32_t timeoutMs_ = kDefaultTimeoutMs;
  bool limitLoopback_ = false;
  bool limitFrequency_ = false;
};

}  // namespace netkit

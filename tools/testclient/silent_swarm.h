#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "netkit/handshake_message.h"

struct _ENetHost;
struct _ENetPeer;

namespace testclient {

// How a hostile client answers the server's password challenge.
enum class Answer {
  kNone,           // never: it holds its place until the deadline
  kWrongPassword,  // random proofs
  kForgedKey,      // a random ephemeral key with the right password proof for
                   // it: only a key agreement tells the server it is forged
};

// The auth message of `answer` (not kNone) to a challenge.
std::vector<uint8_t> forgedAnswer(const netkit::HandshakeMessage& challenge, Answer answer, std::mt19937_64& random);

// Connections that complete the transport handshake with a server of our kit
// and then never answer its password challenge, or answer it with nothing
// proved, as a hostile client does. Each has a host of its own on a chosen
// local address (127.0.0.x), so that a test can speak as many addresses.
class SilentSwarm {
 public:
  explicit SilentSwarm(Answer answer = Answer::kNone) : answer_(answer) {}
  ~SilentSwarm();
  SilentSwarm(const SilentSwarm&) = delete;
  SilentSwarm& operator=(const SilentSwarm&) = delete;

  // Begins one more connection from fromIp to ip:port; false when it cannot.
  bool connect(const std::string& fromIp, const std::string& ip, uint16_t port);
  // Services every connection (acknowledging, never answering) for about waitMs.
  void pump(uint32_t waitMs = 0);

  size_t size() const { return members_.size(); }
  // Connections that got the server's challenge (and answered it, if they answer).
  size_t challenged() const;
  // Connections the server ended (or that failed); of those begun first to
  // last (in the order of connect()).
  size_t dropped() const { return dropped(0, members_.size()); }
  size_t dropped(size_t first, size_t last) const;
  // What one connection saw of its latest connect, on this process's clock
  // (platform::nowMs), each once it happened: when the connect left, its
  // transport handshake finished (before it acknowledged the server's
  // answer), the challenge came, and the server ended it. A swarm slow to be
  // serviced sees them late.
  struct Moments {
    std::optional<uint32_t> sent, connected, challenged, dropped;
  };
  const Moments& moments(size_t member) const { return members_[member].moments; }
  // Connections the server took in: challenged, or ended (evicted before
  // their challenge came, say).
  size_t answered() const;
  // Begins again at once every connection the server ended, and every one
  // whose transport handshake is still unfinished after giveUpMs, as a swarm
  // that wants its places back does; how many began again.
  size_t reconnect(uint32_t giveUpMs = 300);

 private:
  struct Member {
    _ENetHost* host = nullptr;
    bool challenged = false;
    bool dropped = false;
    bool connected = false;  // its transport handshake finished
    uint32_t serverIp = 0;   // network byte order
    uint16_t serverPort = 0;
    uint32_t since = 0;  // when its latest connect began
    Moments moments;
  };
  bool begin(Member& m);
  void takeChallenge(Member& m, _ENetPeer* peer, std::span<const uint8_t> bytes);
  Answer answer_;
  std::mt19937_64 random_{20261214};
  std::vector<Member> members_;
};

}  // namespace testclient

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _ENetHost;

namespace testclient {

// Connections that complete the transport handshake with a server of our kit
// and then never answer its password challenge, as a hostile client holds
// them. Each has a host of its own on a chosen local address (127.0.0.x), so
// that a test can speak as many addresses.
class SilentSwarm {
 public:
  SilentSwarm() = default;
  ~SilentSwarm();
  SilentSwarm(const SilentSwarm&) = delete;
  SilentSwarm& operator=(const SilentSwarm&) = delete;

  // Begins one more connection from fromIp to ip:port; false when it cannot.
  bool connect(const std::string& fromIp, const std::string& ip, uint16_t port);
  // Services every connection (acknowledging, never answering) for about waitMs.
  void pump(uint32_t waitMs = 0);

  size_t size() const { return members_.size(); }
  // Connections that got the server's challenge.
  size_t challenged() const;
  // Connections the server ended (or that failed).
  size_t dropped() const;

 private:
  struct Member {
    _ENetHost* host = nullptr;
    bool challenged = false;
    bool dropped = false;
  };
  std::vector<Member> members_;
};

}  // namespace testclient

#pragma once
// The facade of a connected player: every character operation plus what only
// a client connection has.
#include <string>

#include "sdk/npc_interface.h"

// What the client reported of its machine when it connected.
struct ClientInfo {
  std::string mac;
  std::string serial;
  std::string uid;
};

namespace jvx {

class IPlayer : public INPC {
 public:
  virtual int getPing() const = 0;                      // 78
  virtual zVEC3 getCameraPosition() const = 0;          // 79
  virtual const ClientInfo& getClientInfo() const = 0;  // 80

 protected:
  ~IPlayer() = default;
};

}  // namespace jvx

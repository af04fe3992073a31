#pragma once
// The facade of a connected player: every character operation plus what only
// a client connection has.
#include "sdk/npc_interface.h"

struct ClientInfo;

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

#pragma once
// The facade of a server-side NPC: every character operation plus the NPC's
// host and the actions only an NPC is given.
#include <string>

#include "sdk/npc_interface.h"

namespace jvx {

class IRemoteNPC : public INPC {
 public:
  // The host's facade, or null without a host; valid while that player exists.
  virtual INPC* getHostPlayer() const = 0;                                           // 78
  virtual void clearActions() = 0;                                                   // 79
  virtual void attackMelee(INPC* target, int attackKind, uint8_t attackValue, bool flag) = 0;  // 80
  virtual void attackRanged(INPC* target, bool flag) = 0;                            // 81
  virtual void spellCast(INPC* target, bool flag) = 0;                               // 82
  virtual void useClosestMob(std::string scheme, int targetState) = 0;               // 83

 protected:
  ~IRemoteNPC() = default;
};

}  // namespace jvx

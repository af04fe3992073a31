#pragma once
// Creation and destruction of server-side NPCs with everything around them:
// the network thread's slot, the streamer and the announcements to every
// player. Main thread only; the network and streamer are the world's
// services (missing ones are skipped).
#include <cstdint>
#include <memory>
#include <string>

#include "world/remote_npc.h"

namespace jvx {
struct DaedalusNPC;
}

// A new, unspawned NPC of `instance` in `world`; empty for a null instance or
// when the character manager refuses. Its slot is activated before the
// create announcement goes out.
std::shared_ptr<RemoteNPC> createServerNpc(jvx::DaedalusNPC* instance, const std::string& name,
                                           const std::string& world);
// Takes the NPC out of the streamer (no unspawn notices), deactivates its
// slot, frees its id and announces its removal. Its queued actions go with
// it unreported. False when no NPC has that id.
bool destroyServerNpc(int32_t id);

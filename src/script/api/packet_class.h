#pragma once
// The script class Packet: a script's own message to or from client scripts,
// a NetStream read and written bit by bit. Native code hands streams to
// scripts as Packets in two ways: owned by the VM (a received packet), or
// lent over a stream the caller keeps for one call (an NPC action's
// serialisation); a lent Packet used after that call raises a script error.
#include <squirrel.h>

#include <memory>

#include "network/net_stream.h"
#include "script/binding.h"

// Pushes a new Packet owning `stream` (freed with the script object); null
// when the class is not registered in v (the stream is then freed at once).
void pushPacket(HSQUIRRELVM v, std::unique_ptr<NetStream> stream);

// Pushes a Packet over `stream` without owning it; detachPacket must come
// before the stream goes.
void pushBorrowedPacket(HSQUIRRELVM v, NetStream& stream);
// From now on the Packet over `stream` (if any) raises a script error when used.
void detachPacket(HSQUIRRELVM v, const NetStream& stream);

// The two above as one scope: object() is the Packet over `stream` (null when
// the class is not registered), detached when the LentPacket goes.
using LentPacket = sqbind::LentInstance<NetStream>;

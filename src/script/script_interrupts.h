#pragma once
// Requests that other threads make of the script running on the main thread.
// The VM looks at them at every backward jump and every call (one relaxed
// load), so they reach a script that never returns.
#include <squirrel.h>

#include <cstdint>
#include <string>

namespace script_interrupts {

// Console control: the running script, and every script call after it, fails
// with the error "the server is stopping" until clearStop().
void requestStop();
// Before the shutdown raises onExit: scripts run normally again.
void clearStop();
bool stopRequested();

// The watchdog: at its next check the running script logs once, as a warning,
// that the main loop has not finished a tick for `stalledSeconds` and which
// script function, file and line are running.
void requestPosition(uint32_t stalledSeconds);
// Takes a position request back; true when it was still pending (no script
// code ran to answer it).
bool withdrawPosition();
bool positionPending();

// The watchdog, after a position request that no script code answered (a
// native function that never looks at the requests is running, or a script
// instruction that runs long, such as a clone of a huge array): the warning
// naming that native, as the VM published it, and the script line that called
// it, or the instruction and its script line; empty when neither runs. Safe on
// any thread.
std::string nativePosition();

// Puts the checks into a VM (and every thread of it); the VM publishes its
// native calls for nativePosition. The VMs run on one thread at a time.
void install(HSQUIRRELVM vm);

}  // namespace script_interrupts

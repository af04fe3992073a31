// Process entry: console set-up, the Server, start-up, main loop, exit code.
#include <exception>
#include <string>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "server/script_server_events.h"
#include "server/server.h"

namespace {
// After a failed start the Server is released here, in order, rather than by
// static destruction at exit.
int failedStart(const std::string& reason) {
  reportStartFailure(reason);
  Server::instance.reset();
  return 1;
}
}  // namespace

int main() {
  // First, before any thread exists, so every thread inherits the blocked set.
  platform::startConsoleSignalThread(consoleControlHandler);
  platform::setConsoleTitle("Harrowmere - Server");
  enableVirtualTerminal();

  // The server's events reach the scripts (they do nothing while no script host runs).
  setServerEvents(&scriptServerEvents());
  Server::instance = std::make_unique<Server>();
  try {
    Server::instance->start();
  } catch (const std::exception& e) {  // StartupFailure among them
    return failedStart(e.what());
  } catch (...) {
    return failedStart("an unexpected exception");
  }

  Server::instance->run();
  int code = Server::getExitCode();
  Server::instance.reset();
  return code;
}

#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "foundation/guarded.h"
#include "foundation/logger.h"

namespace platform {

void startConsoleSignalThread(std::function<void(ConsoleEvent)> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Lives until the process ends; it only ever waits or runs the handler.
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ConsoleEvent event;
      switch (sig) {
        case SIGINT:
        case SIGTERM: event = ConsoleEvent::CtrlC; break;
        case SIGQUIT: event = ConsoleEvent::CtrlBreak; break;
        case SIGHUP: event = ConsoleEvent::Close; break;
        default: continue;
      }
      // The next signal must still be heard, whatever this one's handler met.
      runGuarded([&] { handler(event); }, [](const char* why) {
        g_logger.errorFixed({"Console signals: a signal's handling failed (", why, "); the next is still heard"});
      });
    }
  }).detach();
}

}  // namespace platform

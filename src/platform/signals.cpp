#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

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
      switch (sig) {
        case SIGINT:
        case SIGTERM: handler(ConsoleEvent::CtrlC); break;
        case SIGQUIT: handler(ConsoleEvent::CtrlBreak); break;
        case SIGHUP: handler(ConsoleEvent::Close); break;
        default: break;
      }
    }
  }).detach();
}

}  // namespace platform

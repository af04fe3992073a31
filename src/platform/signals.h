#pragma once
// Console control on Linux: the signals that stop a console program are
// turned into the console events of the server, handled on a thread of their
// own (never inside a signal handler, so the handler may log and sleep).
//   SIGINT  -> Ctrl+C        SIGQUIT -> Ctrl+Break
//   SIGTERM -> Ctrl+C        SIGHUP  -> console closed
#include <functional>

namespace platform {

enum class ConsoleEvent { CtrlC = 0, CtrlBreak = 1, Close = 2 };

// Blocks SIGINT, SIGTERM, SIGQUIT and SIGHUP for the calling thread and every
// thread it creates afterwards, ignores SIGPIPE, and starts the thread that
// waits for them and calls `handler`. Call once, first thing in main, before
// any other thread exists.
void startConsoleSignalThread(std::function<void(ConsoleEvent)> handler);

}  // namespace platform

// The console signals reach the server's handler through the real signal
// thread, as in the server: here while that thread finds no memory at all.
// A program of its own, so that the signal thread is started before any other
// thread exists, as main starts it: a signal sent to the process is then
// taken by that thread alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../support/failing_allocations.h"
#include "../../support/shared_console.h"
#include "foundation/logger.h"
#include "platform/signals.h"
#include "script/script_interrupts.h"
#include "server/server.h"

namespace {

// Starts the signal thread once, in a folder of its own for the global
// logger's file, which is opened first, as a running server has it open.
class SignalThread : public ::testing::Environment {
 public:
  void SetUp() override {
    if (started_) return;
    started_ = true;
    std::string folder = (std::filesystem::temp_directory_path() / "harrowmere-signals-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    std::filesystem::current_path(folder_);
    platform::startConsoleSignalThread(consoleControlHandler);
    g_logger.logToFile("console signal tests");
  }
  ~SignalThread() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  bool started_ = false;
  std::filesystem::path folder_;
};

const auto* const g_signalThread = ::testing::AddGlobalTestEnvironment(new SignalThread);

// Each signal that stops the server asks for the stop, and for the end of a
// script that never returns, though every allocation of the signal thread
// fails; a closed console says so first with a line made beforehand. The
// thread then hears the next signal.
TEST(ConsoleSignalTest, EachStopSignalEndsInAStopRequestWithoutMemory) {
  namespace fa = failing_allocations;
  const std::string warning =
      "Warning! Please use CTRL + C, instead of close button to properly close the application.";
  struct Case {
    int signal;
    bool warns;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGQUIT, false}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Server::stopRequested = false;
    script_interrupts::clearStop();
    SharedConsole console;
    bool stopped = false;
    {
      CapturedStandardOutput captured(console);
      fa::failOnOtherThreads();
      ASSERT_EQ(::kill(::getpid(), c.signal), 0);
      stopped = Server::stopRequested.waitFor(30000);
      fa::disarm();
    }
    EXPECT_TRUE(stopped) << console.text();
    EXPECT_TRUE(script_interrupts::stopRequested());
    EXPECT_EQ(console.count(warning), c.warns ? 1u : 0u) << console.text();
    Server::stopRequested = false;
    script_interrupts::clearStop();
  }
}

}  // namespace

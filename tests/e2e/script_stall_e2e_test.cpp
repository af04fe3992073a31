// Scripts that never return, and the reports of scripts that fail, through the
// real server binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace {

// A stop request reaches a script that loops for ever, wherever it loops; the
// server then stops as it always does, its exit handlers included.
TEST(ScriptStallE2ETest, AScriptThatNeverReturnsStopsOnTheStopSignals) {
  const std::string exitHandler = "addEventHandler(\"onExit\", function() { print(\"exit handler ran\") })\n";
  const std::string spin = "function spin() {\n  local n = 0\n  while (true) n++\n}\n";
  struct Case {
    const char* name;
    std::string script;
    int sig;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      // at start-up, loading the script: a failed start
      {"top level", spin + "print(\"looping\")\nspin()\n", SIGTERM, 1,
       {"looping\n", "[squirrel] Runtime error: scripts/stuck.nut:3 the server is stopping\n", "-== callstack ==-\n",
        "1: scripts/stuck.nut:3 in function \"spin\"\n", "[error] Cannot load: scripts/stuck.nut\n",
        "Server failed to start..."}},
      {"onInit", spin + exitHandler + "addEventHandler(\"onInit\", function() { print(\"looping\"); spin() })\n",
       SIGINT, 0,
       {"Server has successfully started...\n", "looping\n",
        "[squirrel] Runtime error: scripts/stuck.nut:3 the server is stopping\n",
        "[squirrel] Failed to call event \"onInit\"", "-== Shutting down ==-\n", "exit handler ran\n"}},
      {"a handler in the main loop", spin + exitHandler +
                                         "addEventHandler(\"onTick\", function() { print(\"looping\"); spin() })\n",
       SIGQUIT, 0,
       {"Server has successfully started...\n", "looping\n",
        "[squirrel] Runtime error: scripts/stuck.nut:3 the server is stopping\n",
        "[squirrel] Failed to call event \"onTick\"", "-== Shutting down ==-\n", "exit handler ran\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.writeFile("scripts/stuck.nut", c.script);
    server.writeConfig("  <script src=\"scripts/stuck.nut\" type=\"server\" />\n");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("looping\n")) << server.output();
    if (c.exitCode == 0) {
      // Stuck for 5 s: the log says where, so that an owner sees why nobody can join.
      ASSERT_TRUE(server.waitForOutput("[warn] The main loop has not finished a tick for 5 s: the script function "
                                       "\"spin\" is running at scripts/stuck.nut:3\n"))
          << server.output();
    }
    EXPECT_EQ(server.stop(c.sig), c.exitCode) << server.output();
    expectInOrder(server.output(), c.lines);
  }
}

// A stop ends a native call that runs long as quickly as a script loop: a regexp
// whose one start position costs seconds, a captureall over a long text, a read
// of a FIFO nobody writes to, an open of one nobody reads, calls over a huge
// string. A native that waits says where it was called from when the watchdog
// asks.
TEST(ScriptStallE2ETest, LongNativeCallsEndOnTheStopSignals) {
  // A global, so that the error report does not list it among the locals.
  const std::string big = "  ::s <- \"a\"\n  while (s.len() < (1 << 19)) ::s += s\n";
  // Runs `call` for ever; its own time-outs are caught, the stop is not.
  const auto looping = [&](const std::string& call) {
    return "function spin() {\n" + big + "  print(\"looping\")\n  while (true) {\n    try { " + call +
           " } catch (e) { if (e == \"the server is stopping\") throw e }\n  }\n}\n"
           "addEventHandler(\"onInit\", spin)\n";
  };
  const std::string once = "function wait() {\n  print(\"looping\")\n  return file(\"pipe\", \"";
  struct Case {
    const char* name;
    std::string script;
    int sig;
    std::string stall;  // the watchdog's warning, when the test waits for it
  } cases[] = {
      {"regexp back-reference", looping("regexp(@\"^(.*)\\1$\").match(s + \"b\")"), SIGINT, ""},
      {"regexp captureall", looping("regexp(\"a(?=.*z)\").captureall(s)"), SIGTERM, ""},
      {"toupper", "function spin() {\n" + big + "  while (s.len() < (1 << 26)) ::s += s\n  print(\"looping\")\n"
                  "  while (true) s.toupper()\n}\naddEventHandler(\"onInit\", spin)\n", SIGINT, ""},
      {"read of a FIFO without a writer", once + "r\").read(\"l\")\n}\naddEventHandler(\"onInit\", wait)\n",
       SIGINT,
       "[warn] The main loop has not finished a tick for 5 s: the native function \"read\" is running, called from "
       "the script function \"wait\" at scripts/stuck.nut:3\n"},
      {"open of a FIFO without a reader", once + "w\")\n}\naddEventHandler(\"onInit\", wait)\n", SIGTERM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.writeFile("scripts/stuck.nut", c.script);
    server.writeConfig("  <script src=\"scripts/stuck.nut\" type=\"server\" />\n");
    ASSERT_EQ(::mkfifo((server.dir() / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("looping\n")) << server.output();
    if (!c.stall.empty())
      ASSERT_TRUE(server.waitForOutput(c.stall)) << server.output();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the call
    const auto sent = std::chrono::steady_clock::now();
    server.sendSignal(c.sig);
    ASSERT_TRUE(server.waitForOutput("the server is stopping\n", 20000)) << server.output();
    // The call ends within 0.2 s; the bound is generous for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 1.5);
    EXPECT_EQ(server.waitForExit(), 0) << server.output();
    expectInOrder(server.output(), {"looping\n", "the server is stopping\n", "[squirrel] Failed to call event \"onInit\"",
                                    "-== Shutting down ==-\n"});
  }
}

// Listens on TCP port `port` of every address, as another program would.
class PortTaker {
public:
  explicit PortTaker(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    taken_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortTaker() { ::close(fd_); }
  bool taken() const { return taken_; }

private:
  int fd_;
  bool taken_ = false;
};

// Every failure says why: the script error with its call stack, or the
// download server's reason.
TEST(ScriptStallE2ETest, FailuresAtStartUpSayWhy) {
  struct Case {
    const char* name;
    std::string script;
    bool takePort;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      {"endless recursion at the top level", "function deep(n) {\n  return deep(n + 1) + 1\n}\ndeep(0)\n", false, 1,
       {"[squirrel] Runtime error: scripts/main.nut:2 stack overflow\n", "-== callstack ==-\n",
        "1: scripts/main.nut:2 in function \"deep\"\n", " frames left out ...\n", " in \"main\"\n",
        "[error] Cannot load: scripts/main.nut\n", "Server failed to start..."}},
      {"a handler with parameters that no event passes",
       "function needsTwo(a, b) {}\naddEventHandler(\"onInit\", needsTwo)\n", false, 0,
       {"[squirrel] Runtime error: wrong number of parameters",
        "[squirrel] Failed to call event \"onInit\" in handler \"needsTwo(0x"}},
      {"the download server's port taken", "print(\"never\")\n", true, 1,
       {"[error] Cannot start the download server: ", "Address already in use", "\nServer failed to start..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.writeFile("scripts/main.nut", c.script);
    server.writeConfig("  <script src=\"scripts/main.nut\" type=\"server\" />\n");
    std::unique_ptr<PortTaker> taker;
    if (c.takePort) {
      taker = std::make_unique<PortTaker>(server.port());
      ASSERT_TRUE(taker->taken());
    }
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput(c.exitCode ? "Server failed to start..." : "Server has successfully started..."))
        << server.output();
    if (c.exitCode == 0) ASSERT_TRUE(server.waitForOutput("Failed to call event")) << server.output();
    EXPECT_EQ(server.stop(SIGINT), c.exitCode);
    expectInOrder(server.output(), c.lines);
  }
}

}  // namespace

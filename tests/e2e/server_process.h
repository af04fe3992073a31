#pragma once
// Runs the real harrowmere-server in a fresh temporary working folder with its
// own config.xml, and stops it with a signal. One per test; every wait is
// bounded and fails the test instead of hanging.
#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class ServerProcess {
public:
  static constexpr int kWaitMs = 30000;

  ServerProcess();   // makes the working folder
  ~ServerProcess();  // kills a server still running, removes the folder
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // A port free for both UDP and TCP on this machine right now.
  static uint16_t freePort();
  // A valid config.xml on `port`; `extra` is inserted before </server>.
  static std::string minimalConfig(uint16_t port, const std::string& extra = "");

  const std::filesystem::path& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Writes a file below the working folder (parent folders are made).
  void writeFile(const std::string& relativePath, const std::string& content);
  // Picks a free port and writes minimalConfig(port, extra) as config.xml.
  void writeConfig(const std::string& extra = "");

  // The server's descriptor limit (soft and hard) from the next start on;
  // none: this process's own.
  std::optional<rlimit> descriptorLimit;
  // Variables (NAME=value) the server's environment gets from the next start
  // on, besides this process's own.
  std::vector<std::string> environment;

  // Gives the running server `extraBytes` of address space beyond what it
  // has now (the soft limit; the hard one stays, so that the limit can be
  // lifted again).
  bool limitAddressSpace(rlim_t extraBytes);
  // Lifts that limit: memory is back.
  bool liftAddressSpaceLimit();

  // Starts the server; standard output and error go to console.txt.
  bool start();
  // start(), then waits for "Server has successfully started...".
  bool startAndWait();
  // Polls the console output of the latest start until it holds `text`.
  bool waitForOutput(const std::string& text, int timeoutMs = kWaitMs) const;

  void sendSignal(int sig) const;
  // True while the process has not exited.
  bool running();
  // Waits for the exit: the exit code, 128 + signal when killed by a signal,
  // or -1 after the timeout (the process is then killed).
  int waitForExit(int timeoutMs = kWaitMs);
  // sendSignal(sig), then waitForExit().
  int stop(int sig = SIGINT, int timeoutMs = kWaitMs);

  std::string output() const;                  // console.txt
  std::string log() const;                     // server.log
  std::string readFile(const std::string& relativePath) const;

  // The server binary in the build tree.
  static std::string binaryPath();
  // A file of the source tree, e.g. a test's own script.
  static std::string sourceFile(const std::string& relativePath);

private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  size_t startOffset_ = 0;  // console.txt is appended across starts
};

// A test failure unless each text is found in `out` after the one before it.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts);

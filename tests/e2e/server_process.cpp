#include "server_process.h"

#include "../support/free_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
constexpr int kPollMs = 20;

}  // namespace

std::string ServerProcess::binaryPath() { return std::string(HARROWMERE_BINARY_DIR) + "/src/server/harrowmere-server"; }

ServerProcess::ServerProcess() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "harrowmere-e2e-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

uint16_t ServerProcess::freePort() { return testsupport::freePort(); }

std::string ServerProcess::minimalConfig(uint16_t port, const std::string& extra) {
  return "<server>\n"
         "  <config public=\"false\" host_name=\"e2e\" port=\"" +
         std::to_string(port) +
         "\" max_slots=\"8\" />\n"
         "  <master url=\"http://127.0.0.1:1\" />\n" +
         extra + "</server>\n";
}

void ServerProcess::writeFile(const std::string& relativePath, const std::string& content) {
  std::filesystem::path p = dir_ / relativePath;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void ServerProcess::writeConfig(const std::string& extra) {
  port_ = freePort();
  writeFile("config.xml", minimalConfig(port_, extra));
}

bool ServerProcess::start() {
  std::string binary = binaryPath();
  std::string console = (dir_ / "console.txt").string();
  exited_ = false;
  startOffset_ = output().size();
  // Made before the fork: the child may only call what is async-signal-safe.
  // The first of a name counts: the test's own come first.
  std::vector<std::string> variables = environment;
  for (char** v = environ; *v; ++v) variables.emplace_back(*v);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until exec.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*descriptorLimit) != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return true;
}

namespace {

// The address space a process has now, in bytes.
rlim_t addressSpaceOf(pid_t pid) {
  long pages = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

bool setAddressSpace(pid_t pid, rlim_t bytes) {
  rlimit limit{};
  if (pid <= 0 || ::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

}  // namespace

bool ServerProcess::limitAddressSpace(rlim_t extraBytes) {
  const rlim_t now = addressSpaceOf(pid_);
  return now > 0 && setAddressSpace(pid_, now + extraBytes);
}

bool ServerProcess::liftAddressSpaceLimit() { return setAddressSpace(pid_, RLIM_INFINITY); }

bool ServerProcess::startAndWait() { return start() && waitForOutput("Server has successfully started..."); }

bool ServerProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  for (int waited = 0; waited <= timeoutMs; waited += kPollMs) {
    if (output().find(text, startOffset_) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return false;
}

void ServerProcess::sendSignal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int ServerProcess::waitForExit(int timeoutMs) {
  for (int waited = 0; running(); waited += kPollMs) {
    if (waited > timeoutMs) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int ServerProcess::stop(int sig, int timeoutMs) {
  sendSignal(sig);
  return waitForExit(timeoutMs);
}

namespace {
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string ServerProcess::readFile(const std::string& relativePath) const { return fileText(dir_ / relativePath); }

std::string ServerProcess::sourceFile(const std::string& relativePath) {
  return fileText(std::filesystem::path(HARROWMERE_SOURCE_DIR) / relativePath);
}

std::string ServerProcess::output() const { return readFile("console.txt"); }
std::string ServerProcess::log() const { return readFile("server.log"); }

void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    const size_t found = out.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << t << "\n" << out;
    at = found + t.size();
  }
}

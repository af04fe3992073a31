#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
constexpr int kPollMs = 20;

bool bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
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

uint16_t ServerProcess::freePort() {
  // Ask the kernel for a free TCP port, then make sure UDP has it free too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    if (port >= 1024 && bindable(SOCK_DGRAM, port) && bindable(SOCK_STREAM, port)) return port;
  }
  return 0;
}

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
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return true;
}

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

std::string ServerProcess::readFile(const std::string& relativePath) const {
  std::ifstream in(dir_ / relativePath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServerProcess::output() const { return readFile("console.txt"); }
std::string ServerProcess::log() const { return readFile("server.log"); }

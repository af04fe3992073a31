/*
 * Writes a crash report on a fatal signal using only state prepared in advance. init() copies the
 * folder and release text into fixed buffers, creates the folder, warms the unwinder and installs
 * onFatalSignal for five signals on an alternate stack, keeping the previous actions for close()
 * to restore. setTag() fills up to eight key/value slots that the handler prints. The handler
 * writes crash-<time>-<pid>.txt with raw write calls, then re-raises the signal under its default
 * action.
 */
#include "platform/crash_reporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

// Everything the handler reads is prepared beforehand in fixed buffers: a
// signal handler may only make async-signal-safe calls.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Release text and tag values keep at most 255 characters plus the terminator.
constexpr size_t kText = 256;
constexpr size_t kMaxTags = 8;

struct Tag {
  char key[64];
  char value[kText];
};

struct State {
  char dir[1024];
  char release[kText];
  Tag tags[kMaxTags];
  size_t tagCount;
  bool installed;
  // One saved action per entry of kFatalSignals, at the same index.
  struct sigaction previous[sizeof(kFatalSignals) / sizeof(int)];
};

State g_state;
std::mutex g_mutex;  // guards init/setTag/close (never taken in the handler)
char g_altStack[64 * 1024];

// Copies at most cap-1 bytes and always terminates, so a 300-character release kept in 256 bytes
// holds its first 255.
void copyText(char* dst, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Retries after EINTR and resumes after a partial write; any other failure or a zero-byte write
// gives up without a word.
void put(int fd, const char* s) {
  size_t len = std::strlen(s);
  while (len > 0) {
    ssize_t w = ::write(fd, s, len);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    len -= static_cast<size_t>(w);
  }
}

// Decimal text of an unsigned value into buf (async-signal-safe).
const char* number(unsigned long long v, char* buf, size_t cap) {
  // Digits are filled backwards from the end of buf, and the returned pointer is to the first
  // digit: 407 lands as '4','0','7' just before the terminator. The do-while makes 0 print as "0".
  char* p = buf + cap - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && p > buf);
  return p;
}

void onFatalSignal(int sig) {
  char path[1200];
  char num[32];
  unsigned long long now = static_cast<unsigned long long>(::time(nullptr));
  path[0] = '\0';
  // Each strncat limit is the room left in path, so a long folder name cuts the path short instead
  // of overrunning it.
  std::strncat(path, g_state.dir, sizeof path - 1);
  std::strncat(path, "/crash-", sizeof path - std::strlen(path) - 1);
  std::strncat(path, number(now, num, sizeof num), sizeof path - std::strlen(path) - 1);
  std::strncat(path, "-", sizeof path - std::strlen(path) - 1);
  std::strncat(path, number(static_cast<unsigned long long>(::getpid()), num, sizeof num),
               sizeof path - std::strlen(path) - 1);
  std::strncat(path, ".txt", sizeof path - std::strlen(path) - 1);

  // O_TRUNC overwrites a report from the same second and pid. If the file cannot be opened, no
  // report is made, but the signal is still re-raised.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    put(fd, "signal: ");
    put(fd, number(static_cast<unsigned long long>(sig), num, sizeof num));
    put(fd, "\ntime: ");
    put(fd, number(now, num, sizeof num));
    put(fd, "\nrelease: ");
    put(fd, g_state.release);
    put(fd, "\n");
    for (size_t i = 0; i < g_state.tagCount; ++i) {
      put(fd, "tag ");
      put(fd, g_state.tags[i].key);
      put(fd, ": ");
      put(fd, g_state.tags[i].value);
      put(fd, "\n");
    }
    put(fd, "backtrace:\n");
    void* frames[64];
    // At most 64 frames. backtrace_symbols_fd writes straight to fd, so the handler needs no
    // malloc for the symbols.
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
  }
  // Die as before: the default action of the same signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool CrashReporter::init(const CrashReporterOptions& options) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The folder and release are copied even on a repeated call, so a second init changes where
  // reports go while the handlers stay installed.
  copyText(g_state.dir, sizeof g_state.dir, options.databasePath);
  copyText(g_state.release, sizeof g_state.release, options.release);
  // An existing folder counts as success; any other mkdir failure returns false before any handler
  // is installed.
  if (::mkdir(g_state.dir, 0755) != 0 && errno != EEXIST) return false;
  // A second init installs nothing again, so previous still holds the actions that were in place
  // before the first install.
  if (g_state.installed) return true;

  // Load the unwinder now: its first use may allocate, which the handler must not.
  void* warm[1];
  ::backtrace(warm, 1);

  // The handler runs on this 64 KiB stack through SA_ONSTACK, so a SIGSEGV from a blown main stack
  // can still be reported.
  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  // SA_RESETHAND restores the default action on entry, so a fault inside the handler ends the
  // process instead of re-entering it.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(int); ++i)
    ::sigaction(kFatalSignals[i], &sa, &g_state.previous[i]);
  g_state.installed = true;
  return true;
}

void CrashReporter::setTag(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A known key has its value replaced; new keys beyond the eighth are dropped.
  for (size_t i = 0; i < g_state.tagCount; ++i) {
    if (key == g_state.tags[i].key) {
      copyText(g_state.tags[i].value, sizeof g_state.tags[i].value, value);
      return;
    }
  }
  if (g_state.tagCount == kMaxTags) return;
  Tag& t = g_state.tags[g_state.tagCount];
  copyText(t.key, sizeof t.key, key);
  copyText(t.value, sizeof t.value, value);
  ++g_state.tagCount;
}

// Restores the actions saved by init and forgets the tags. The folder and release stay, for
// reportDirectory and the next init.
void CrashReporter::close() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_state.installed) return;
  for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(int); ++i)
    ::sigaction(kFatalSignals[i], &g_state.previous[i], nullptr);
  g_state.installed = false;
  g_state.tagCount = 0;
}

std::string CrashReporter::reportDirectory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_state.dir;
}

}  // namespace platform

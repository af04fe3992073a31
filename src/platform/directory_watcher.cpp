#include "platform/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "foundation/guarded.h"

namespace platform {

namespace {
constexpr uint32_t kFolderMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
}

DirectoryWatcher::~DirectoryWatcher() { stop(); }

bool DirectoryWatcher::start(const std::string& root, Callback callback, MissedCallback missed) {
  stop();
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0) {
    stop();
    return false;
  }
  root_ = root;
  callback_ = std::move(callback);
  missed_ = std::move(missed);
  addTree("", false);
  if (folders_.empty()) {
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void DirectoryWatcher::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
  inotify_ = -1;
  wake_ = -1;
  folders_.clear();
}

void DirectoryWatcher::addTree(const std::string& relative, bool reportFiles) {
  namespace fs = std::filesystem;
  const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
  const int wd = ::inotify_add_watch(inotify_, full.c_str(), kFolderMask);
  if (wd < 0) return;
  folders_[wd] = relative;
  std::error_code ec;
  for (fs::directory_iterator it(full, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (it->is_directory(typeError) && !it->is_symlink(typeError))
      addTree(path, reportFiles);
    else if (reportFiles && it->is_regular_file(typeError))
      callback_(path);
  }
}

void DirectoryWatcher::dropTree(const std::string& relative) {
  const std::string below = relative + "/";
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second == relative || it->second.compare(0, below.size(), below) == 0) {
      ::inotify_rm_watch(inotify_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirectoryWatcher::handle(const char* buffer, ssize_t length) {
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    auto folder = folders_.find(event->wd);
    if (folder == folders_.end() || event->len == 0) continue;
    const std::string name = event->name;
    const std::string path = folder->second.empty() ? name : folder->second + "/" + name;
    if (event->mask & IN_ISDIR) {
      // A folder moved away keeps its watches, which would report its files
      // under the old path; one moved within the tree is watched anew below.
      if (event->mask & IN_MOVED_FROM)
        dropTree(path);
      else if (event->mask & (IN_CREATE | IN_MOVED_TO))
        addTree(path, true);
      continue;
    }
    if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO)) callback_(path);
  }
}

void DirectoryWatcher::run() {
  alignas(inotify_event) char buffer[16384];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) continue;
    // What this read brought is lost when handling it fails; the thread
    // stays, so the next change is seen.
    runGuarded([&] { handle(buffer, n); }, [this](const char* why) { reportMissed(why); });
  }
}

void DirectoryWatcher::reportMissed(const char* why) noexcept {
  if (!missed_) return;
  try {
    missed_(why);
  } catch (...) {
  }
}

}  // namespace platform

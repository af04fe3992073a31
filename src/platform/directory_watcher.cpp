#include "platform/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "foundation/guarded.h"

namespace platform {

namespace {
// IN_EXCL_UNLINK: a file deleted while still open is no longer the path's.
// IN_MASK_ADD: a folder watched already is watched again on every following;
// without it the kernel clears the watch's mask before setting it, and an
// event in that moment is lost.
constexpr uint32_t kFolderMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK | IN_MASK_ADD;
// The kernel's own bound on the links followed in one path.
constexpr int kMaxLinks = 40;
// follow(): the path leads to no regular file now (a name on the way is
// missing, or it ends at a folder or another kind of file), which a later
// change may mend.
constexpr int kNoFile = -1;

// Appends the names of `path` to `pending` so that its first name is last.
void pushNames(std::string_view path, std::vector<std::string>& pending) {
  const size_t first = pending.size();
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    pending.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
}

bool isName(const std::string& name) { return !name.empty() && name != "."; }

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// The target of the link at `path` (whose lstat is `st`); false with errno.
bool readLink(const std::string& path, const struct stat& st, std::string& target) {
  // A link on /proc and the like tells no size.
  target.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

DirectoryWatcher::~DirectoryWatcher() { stop(); }

bool DirectoryWatcher::start(const std::string& root, const std::vector<std::string>& paths, Callback callback,
                             MissedCallback missed, std::vector<Unwatched>* unwatched) {
  stop();
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0) {
    stop();
    return false;
  }
  try {
    root_ = root.empty() ? "." : root;
    callback_ = std::move(callback);
    missed_ = std::move(missed);
    for (const std::string& path : paths) {
      if (std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) { return t.path == path; })) continue;
      targets_.push_back(Target{path, {}});
      const int error = follow(path, targets_.back().now);
      if (error != 0 && error != kNoFile && unwatched)
        unwatched->push_back({path, std::generic_category().message(error)});
    }
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    stop();
    throw;
  }
  return true;
}

void DirectoryWatcher::stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // Closing the instance drops its kernel watches.
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
  inotify_ = -1;
  wake_ = -1;
  targets_.clear();
  watches_.clear();
  refollowDue_ = false;
}

int DirectoryWatcher::holdWatch(const std::string& folder) {
  // The kernel gives a folder watched already its watch again.
  const int watch = ::inotify_add_watch(inotify_, folder.c_str(), kFolderMask);
  if (watch < 0) return -1;
  if (auto it = watches_.find(watch); it != watches_.end()) {
    ++it->second;
    return watch;
  }
  try {
    watches_.emplace(watch, 1);
  } catch (...) {
    ::inotify_rm_watch(inotify_, watch);
    throw;
  }
  return watch;
}

void DirectoryWatcher::releaseWatch(int watch) noexcept {
  auto it = watches_.find(watch);
  if (it == watches_.end() || --it->second > 0) return;
  ::inotify_rm_watch(inotify_, watch);
  watches_.erase(it);
}

void DirectoryWatcher::releaseChain(const std::vector<Entry>& chain) noexcept {
  for (const Entry& entry : chain) releaseWatch(entry.watch);
}

int DirectoryWatcher::follow(const std::string& path, Followed& into) {
  std::vector<std::string> pending;  // names still to look up, the next one last
  pushNames(path, pending);
  // The folder reached, from the root (or "/"): real names only, so ".."
  // takes the last one off; above the root it is kept for the kernel.
  std::string folder = !path.empty() && path[0] == '/' ? "/" : root_;
  std::vector<size_t> cuts;  // the folder's length before each real name
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (!isName(name)) continue;
    if (name == "..") {
      if (!cuts.empty()) {
        folder.resize(cuts.back());
        cuts.pop_back();
      } else if (folder != "/") {
        folder += "/..";
      }
      continue;
    }
    // Watched before it is looked up: a change after the look-up is seen.
    into.chain.push_back({-1, name});
    const int watch = holdWatch(folder);
    if (watch < 0) {
      const int error = errno;
      into.chain.pop_back();
      return error == ENOENT || error == ENOTDIR ? kNoFile : error;
    }
    into.chain.back().watch = watch;
    std::string entry = joined(folder, name);
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kNoFile : errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      std::string target;
      if (!readLink(entry, st, target)) return errno == ENOENT ? kNoFile : errno;
      if (target.empty()) return kNoFile;
      if (target[0] == '/') {
        folder.assign(1, '/');
        cuts.clear();
      }
      pushNames(target, pending);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      cuts.push_back(folder.size());
      folder = std::move(entry);
      continue;
    }
    if (std::any_of(pending.begin(), pending.end(), isName) || !S_ISREG(st.st_mode)) return kNoFile;
    into.reached = true;
    return 0;
  }
  return kNoFile;
}

bool DirectoryWatcher::refollow(Target& target) {
  Followed next;
  try {
    follow(target.path, next);
  } catch (...) {
    releaseChain(next.chain);
    throw;
  }
  std::swap(target.now, next);
  releaseChain(next.chain);
  return target.now.reached;
}

void DirectoryWatcher::refollowAll() {
  for (Target& target : targets_) refollow(target);
}

void DirectoryWatcher::handle(const char* buffer, ssize_t length) {
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      reportMissed("more came at once than the kernel keeps");
      refollowAll();
      continue;
    }
    const auto on = [&](const Entry& entry) { return entry.watch == event->wd && entry.name == event->name; };
    if (event->mask & IN_IGNORED) {
      // The kernel dropped the watch of a folder that is gone (one let go of
      // is no longer counted): the paths through it are followed again.
      if (watches_.erase(event->wd) == 0) continue;
      for (Target& target : targets_) {
        const auto& chain = target.now.chain;
        if (std::any_of(chain.begin(), chain.end(), [&](const Entry& e) { return e.watch == event->wd; }))
          refollow(target);
      }
      continue;
    }
    if (event->len == 0) continue;
    // A file made readable (its permissions) may now be read in full.
    const bool written = event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
    const bool placed = event->mask & (IN_CREATE | IN_MOVED_TO);
    for (Target& target : targets_) {
      const auto& chain = target.now.chain;
      // A name taken away reports nothing: what takes its place is put there.
      const bool changed = written ? target.now.reached && on(chain.back())
                                   : std::any_of(chain.begin(), chain.end(), on) && refollow(target) && placed;
      if (changed) callback_(target.path);
    }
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
    // stays, and follows every path again at the next read, so that the
    // watches are where the paths lead.
    runGuarded(
        [&] {
          if (refollowDue_) {
            refollowDue_ = false;
            refollowAll();
          }
          handle(buffer, n);
        },
        [this](const char* why) {
          refollowDue_ = true;
          reportMissed(why);
        });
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

#include "platform/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/guarded.h"
#include "platform/clock.h"

namespace platform {

namespace {
// IN_ATTRIB: a folder on the way made listable again, or unlistable; the
// file made readable.
// IN_EXCL_UNLINK: a file deleted while still open is no longer the path's.
// IN_MASK_ADD: a folder watched already is watched again on every following;
// without it the kernel clears the watch's mask before setting it, and an
// event in that moment is lost.
constexpr uint32_t kFolderMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK | IN_MASK_ADD;
// The kernel's own bound on the links followed in one path.
constexpr int kMaxLinks = 40;
// follow(): the path leads to no file now (a name on the way is missing, or
// a file stands where a folder is wanted), which a later change may mend.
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

// The error's text, made without memory.
const char* errorText(int error) noexcept {
  const char* text = ::strerrordesc_np(error);
  return text ? text : "unknown error";
}

}  // namespace

DirectoryWatcher::~DirectoryWatcher() { stop(); }

bool DirectoryWatcher::start(const std::string& root, const std::vector<std::string>& paths, Callback callback,
                             MissedCallback missed, UnwatchedCallback unwatched) {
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
    unwatched_ = std::move(unwatched);
    for (const std::string& path : paths) {
      if (std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) { return t.path == path; })) continue;
      targets_.push_back(Target{path, {}, {}, 0});
      Target& target = targets_.back();
      noteBlindness(target, follow(path, target.now));
      target.reported = target.now.stamp;  // there already: no change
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
  resyncDue_ = false;
  missedPace_ = ReportPace(kMissedReportPeriodMs);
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
    const bool last = std::none_of(pending.begin(), pending.end(), isName);
    if (S_ISDIR(st.st_mode) && !last) {
      cuts.push_back(folder.size());
      folder = std::move(entry);
      continue;
    }
    if (!last) return kNoFile;  // a file where a folder is wanted
    // The last name, whatever it is: a folder or a pipe put in a script's
    // place is handed on too, for the reader to tell why it cannot be read.
    into.file = std::move(entry);
    into.stamp = identityOf(st);
    into.reached = true;
    return 0;
  }
  return kNoFile;
}

bool DirectoryWatcher::refollow(Target& target) {
  Followed next;
  int error = 0;
  try {
    error = follow(target.path, next);
  } catch (...) {
    releaseChain(next.chain);
    throw;
  }
  std::swap(target.now, next);
  releaseChain(next.chain);
  noteBlindness(target, error);
  // A file that comes back after it was gone is a change; one that could not
  // be looked at for a while (a folder on the way unlistable) is compared
  // with the one last reported.
  if (error == kNoFile) target.reported = {};
  return target.now.reached && !(target.now.stamp == target.reported);
}

void DirectoryWatcher::resync() {
  for (Target& target : targets_)
    if (refollow(target)) report(target, Change::kContent);
}

void DirectoryWatcher::report(Target& target, Change change) {
  callback_(target.path, change);
  // Taken once the report is made: a report lost to a failure is made at
  // the next following.
  target.reported = target.now.stamp;
}

void DirectoryWatcher::restamp(Target& target) noexcept {
  struct stat st;
  if (::lstat(target.now.file.c_str(), &st) == 0) target.now.stamp = identityOf(st);
}

void DirectoryWatcher::noteBlindness(Target& target, int error) noexcept {
  const bool blind = error != 0 && error != kNoFile;
  if (blind && target.blind == 0 && unwatched_) {
    try {
      unwatched_(target.path, errorText(error));
    } catch (...) {
    }
  }
  target.blind = blind ? error : 0;
}

bool DirectoryWatcher::onAPath(const inotify_event& event) const noexcept {
  if (event.len == 0) return false;
  return std::any_of(targets_.begin(), targets_.end(), [&](const Target& target) {
    const auto& chain = target.now.chain;
    return std::any_of(chain.begin(), chain.end(),
                       [&](const Entry& entry) { return entry.watch == event.wd && entry.name == event.name; });
  });
}

void DirectoryWatcher::handle(const char* buffer, ssize_t length) {
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    const bool overflow = event->mask & IN_Q_OVERFLOW;
    if (overflow || (resyncDue_ && onAPath(*event))) {
      // Changes may have been lost: every path is followed again, which
      // takes this change as well.
      resyncDue_ = false;
      resync();
      if (overflow) reportMissed("more came at once than the kernel keeps");
      continue;
    }
    const auto on = [&](const Entry& entry) { return entry.watch == event->wd && entry.name == event->name; };
    if (event->mask & IN_IGNORED) {
      // The kernel dropped the watch of a folder that is gone (one let go of
      // is no longer counted): the paths through it are followed again.
      if (watches_.erase(event->wd) == 0) continue;
      for (Target& target : targets_) {
        const auto& chain = target.now.chain;
        if (std::any_of(chain.begin(), chain.end(), [&](const Entry& e) { return e.watch == event->wd; }) &&
            refollow(target))
          report(target, Change::kContent);
      }
      continue;
    }
    if (event->len == 0) continue;
    const bool written = event->mask & IN_MODIFY;
    // Closed after it was opened for writing, which `touch` does to set its
    // times and writes nothing: a change only when the file is not as last
    // reported (a write through a mapping has no event of its own).
    const bool closed = event->mask & IN_CLOSE_WRITE;
    const bool removed = event->mask & (IN_DELETE | IN_MOVED_FROM);
    const bool attributes = event->mask & IN_ATTRIB;
    for (Target& target : targets_) {
      const auto& chain = target.now.chain;
      // The file reached written, or its own permissions, owner, times or
      // extended attributes changed (its text is as it was: a reader whose
      // last read failed may read it now).
      const bool onFile = target.now.reached && on(chain.back());
      if (written || closed || (attributes && onFile)) {
        if (!onFile) continue;
        // As it is now, so that following it again finds no change.
        restamp(target);
        // Another file at the name (one renamed over it before this event
        // was read, whose own event then finds nothing new) is a change of
        // the file whatever this event was of.
        const bool another =
            target.now.stamp.device != target.reported.device || target.now.stamp.inode != target.reported.inode;
        if (written || another)
          report(target, Change::kContent);
        else if (!closed)
          report(target, Change::kAttributes);
        else if (!(target.now.stamp == target.reported))
          report(target, Change::kContent);
        continue;
      }
      if (!std::any_of(chain.begin(), chain.end(), on)) continue;
      const bool another = refollow(target);
      // A name taken away reports nothing: what takes its place is put
      // there, and reported then, unless a following before its event (of
      // every path again, or of an earlier event handled late) took it.
      if (another && !removed)
        report(target, Change::kContent);
      else if (attributes && target.now.reached)
        report(target, Change::kAttributes);  // a folder on the way made searchable, say
    }
  }
}

void DirectoryWatcher::run() {
  alignas(inotify_event) char buffer[16384];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  // What a step was handling is lost when it fails; the thread stays, and
  // follows every path again once the retry time has passed since the last
  // failure, so that the watches are where the paths lead and a file changed
  // meanwhile is reported. Events of names off every path (the server's own
  // log beside a script) do not bring that on: they would come of the very
  // line that tells the failure.
  const auto failed = [this](const char* why) {
    resyncDue_ = true;
    failedAt_ = nowMs64();
    reportMissed(why);
  };
  for (;;) {
    const int wait = resyncDue_ ? static_cast<int>(std::clamp<int64_t>(
                                      retryMs_ - msSince(failedAt_, nowMs64()), 0, retryMs_))
                                : -1;
    if (::poll(fds, 2, wait) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n > 0) runGuarded([&] { handle(buffer, n); }, failed);
    }
    if (resyncDue_ && msSince(failedAt_, nowMs64()) >= retryMs_) {
      resyncDue_ = false;
      runGuarded([this] { resync(); }, failed);
    }
  }
}

void DirectoryWatcher::reportMissed(const char* why) noexcept {
  const auto now = static_cast<int64_t>(nowMs64());
  if (!missed_ || !missedPace_.due(now)) return;
  const uint64_t held = missedPace_.held();
  missedPace_.made(now);
  try {
    missed_(why, held);
  } catch (...) {
  }
}

}  // namespace platform

#pragma once
// Reports, on a thread of its own, each of a list of file paths whose file is
// written. A path (relative to the root, or absolute) is followed name by name
// as the kernel follows it, through ".", "..", doubled "/" and symbolic links
// (a link's target read from the link's own folder), wherever that leads; the
// folder of every name looked up on the way is watched for that name, so the
// watch holds whatever the path depends on, and only that:
// - the file written in place is reported;
// - any name on the way made or moved into place (a file renamed over the old
//   one, as editors and deployment tools save, or a link or a folder swapped,
//   as `ln -sfn` swaps a release folder) makes the path be followed again, its
//   watches moved along, and reported once when it reaches a regular file;
// - a name on the way deleted or moved away moves the watches along and
//   reports nothing: whatever takes its place is made or moved in.
// Each report names the path as it was given.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

class DirectoryWatcher {
public:
  using Callback = std::function<void(const std::string& path)>;
  // Told, on the watcher's thread, that changes were missed and why (memory
  // ran short while they were handled, or more came at once than the kernel
  // keeps); the watcher goes on.
  using MissedCallback = std::function<void(const char* why)>;
  // A path that cannot be watched, and why (the kernel refused a watch on a
  // folder on its way, or the path cannot be followed).
  struct Unwatched {
    std::string path;
    std::string why;
  };

  DirectoryWatcher() = default;
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches each of `paths` (a path given twice counts once), relative ones
  // from `root`; false when the watcher cannot run at all. The paths that
  // cannot be watched now are added to `unwatched` when given.
  bool start(const std::string& root, const std::vector<std::string>& paths, Callback callback,
             MissedCallback missed = {}, std::vector<Unwatched>* unwatched = nullptr);
  // Stops and joins the thread; the callback is not called afterwards.
  void stop();

private:
  // A name looked up in a watched folder.
  struct Entry {
    int watch;
    std::string name;
  };
  // One following of a path: the chain of names it looked up, in order; the
  // last is the file's own when it reached a regular file.
  struct Followed {
    std::vector<Entry> chain;
    bool reached = false;
  };
  struct Target {
    std::string path;  // as given: what is reported
    Followed now;
  };

  // Follows `path`, adding the watches of `into.chain` as it goes; on return
  // (an exception included) the watches of the chain are held and counted.
  // 0, or the error that stopped it short of a regular file.
  int follow(const std::string& path, Followed& into);
  // Follows the target's path again and lets go of the watches it no longer
  // needs; true when it reaches a regular file.
  bool refollow(Target& target);
  void refollowAll();
  int holdWatch(const std::string& folder);
  void releaseWatch(int watch) noexcept;
  void releaseChain(const std::vector<Entry>& chain) noexcept;
  void handle(const char* buffer, ssize_t length);
  void reportMissed(const char* why) noexcept;
  void run();

  int inotify_ = -1;
  int wake_ = -1;
  std::string root_;
  Callback callback_;
  MissedCallback missed_;
  std::vector<Target> targets_;
  std::unordered_map<int, uint32_t> watches_;  // kernel watch -> entries of the chains on its folder
  bool refollowDue_ = false;                   // a change may have been lost: follow every path again
  std::thread thread_;
};

}  // namespace platform

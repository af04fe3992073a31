#pragma once
// Reports, on a thread of its own, each of a list of file paths whose file is
// written. A path (relative to the root, or absolute) is followed name by name
// as the kernel follows it, through ".", "..", doubled "/" and symbolic links
// (a link's target read from the link's own folder), wherever that leads; the
// folder of every name looked up on the way is watched for that name, so the
// watch holds whatever the path depends on, and only that:
// - the file written in place is reported; closed after it was opened for
//   writing, only when it is not as last reported (`touch` opens it so, to
//   set its times, and writes nothing);
// - any name on the way made or moved into place (a file renamed over the old
//   one, as editors and deployment tools save, or a link or a folder swapped,
//   as `ln -sfn` swaps a release folder) makes the path be followed again, its
//   watches moved along, and reported once when it reaches its last name (a
//   regular file, or a folder or a pipe put in the file's place, so that the
//   reader tells why it cannot be read);
// - a name on the way deleted or moved away moves the watches along and
//   reports nothing: whatever takes its place is made or moved in;
// - the file's own permissions, owner, times or extended attributes changed
//   are reported as a change of attributes: its text is the one it had;
// - a name on the way whose attributes change (a folder made listable, or
//   unlistable) makes the path be followed again, reported as a change when
//   that leads to another file than the one last reported or to that file
//   changed meanwhile (its size or modification time), and as a change of
//   attributes otherwise;
// - a change of any other name in those folders (a log written beside the
//   file) costs nothing and reports nothing.
// Each report names the path as it was given.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/report_pace.h"
#include "platform/file_identity.h"

struct inotify_event;

namespace platform {

class DirectoryWatcher {
public:
  // What changed for a reported path.
  enum class Change {
    kContent,     // it may hold another text: written, another file, or back after it was gone
    kAttributes,  // the same file as it was; only permissions or the like changed on its way
  };
  using Callback = std::function<void(const std::string& path, Change change)>;
  // Told, on the watcher's thread, that changes were missed and why (memory
  // ran short while they were handled, or more came at once than the kernel
  // keeps), and how many more misses were held back since the last time:
  // a shortage that lasts is told at most once a period. The watcher goes on,
  // and follows every path again as soon as it can, reporting each whose
  // file is not the one last reported (after an overflow, before it tells).
  using MissedCallback = std::function<void(const char* why, uint64_t heldBack)>;
  // A path that cannot be watched, and why (the kernel refused a watch on a
  // folder on its way, or the path cannot be followed): told at start, on the
  // caller's thread, and when a change on its way leads it there later, on
  // the watcher's thread, once until it can be watched again. It is followed
  // again at the next change of a name on its way (a link moved, a folder
  // made listable).
  using UnwatchedCallback = std::function<void(const std::string& path, const char* why)>;

  static constexpr int64_t kMissedReportPeriodMs = 10000;
  static constexpr int64_t kRetryMs = 1000;

  // After a miss, every path is followed again at the next change on a path,
  // or `retryMs` after the last failure if none comes first, until that
  // succeeds.
  explicit DirectoryWatcher(int64_t retryMs = kRetryMs) : retryMs_(retryMs) {}
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches each of `paths` (a path given twice counts once), relative ones
  // from `root`; false when the watcher cannot run at all.
  bool start(const std::string& root, const std::vector<std::string>& paths, Callback callback,
             MissedCallback missed = {}, UnwatchedCallback unwatched = {});
  // Stops and joins the thread; the callbacks are not called afterwards.
  void stop();

private:
  // A name looked up in a watched folder.
  struct Entry {
    int watch;
    std::string name;
  };
  // Which file a path reached, and as it was then: a file replaced or
  // written differs.
  using Stamp = FileIdentity;
  // One following of a path: the chain of names it looked up, in order; the
  // last is the file's own when it reached one (a regular file, or a folder
  // or another kind of file in its place).
  struct Followed {
    std::vector<Entry> chain;
    bool reached = false;
    std::string file;  // where it reached it
    Stamp stamp;
  };
  struct Target {
    std::string path;  // as given: what is reported
    Followed now;
    Stamp reported;  // the file when last reported (or found at start); none once gone
    int blind = 0;   // why it cannot be watched now, once that was told
  };

  // Follows `path`, adding the watches of `into.chain` as it goes; on return
  // (an exception included) the watches of the chain are held and counted.
  // 0, or the error that stopped it short of its last name.
  int follow(const std::string& path, Followed& into);
  // Follows the target's path again and lets go of the watches it no longer
  // needs; whether it reached a file other than the one last reported, or
  // that one changed (a file back after it was gone counts).
  bool refollow(Target& target);
  // Follows every path again, after changes may have been lost.
  void resync();
  // Reports the file reached as it is now: a later event of a change that
  // following the path took ahead of it (every path followed again, or an
  // earlier event handled after the change) finds nothing new.
  void report(Target& target, Change change);
  // Takes the stamp of the file reached as it is now.
  void restamp(Target& target) noexcept;
  void noteBlindness(Target& target, int error) noexcept;
  int holdWatch(const std::string& folder);
  void releaseWatch(int watch) noexcept;
  void releaseChain(const std::vector<Entry>& chain) noexcept;
  // Whether the event concerns a name on some path's way: the others, the
  // server's own log beside a script among them, change nothing.
  bool onAPath(const inotify_event& event) const noexcept;
  void handle(const char* buffer, ssize_t length);
  void reportMissed(const char* why) noexcept;
  void run();

  const int64_t retryMs_;
  int inotify_ = -1;
  int wake_ = -1;
  std::string root_;
  Callback callback_;
  MissedCallback missed_;
  UnwatchedCallback unwatched_;
  std::vector<Target> targets_;
  std::unordered_map<int, uint32_t> watches_;  // kernel watch -> entries of the chains on its folder
  bool resyncDue_ = false;                     // a change may have been lost: follow every path again
  uint64_t failedAt_ = 0;                      // when the last miss came (nowMs64)
  ReportPace missedPace_{kMissedReportPeriodMs};
  std::thread thread_;
};

}  // namespace platform

#pragma once
// Reports, on a thread of its own, every file written under a directory tree
// (subfolders made later included), as a path relative to the root with "/"
// separators. A file renamed or moved into place counts as written under its
// new name (editors and deployment tools save by writing a temporary file and
// renaming it over the old one), and so does every file of a folder moved in.
// Deleting a file, or moving it away, reports nothing.
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

namespace platform {

class DirectoryWatcher {
public:
  using Callback = std::function<void(const std::string& relativePath)>;
  // Told, on the watcher's thread, that changes were missed and why (memory
  // ran short while they were handled); the watcher goes on.
  using MissedCallback = std::function<void(const char* why)>;

  DirectoryWatcher() = default;
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches `root` and everything below it; false when it cannot.
  bool start(const std::string& root, Callback callback, MissedCallback missed = {});
  // Stops and joins the thread; the callback is not called afterwards.
  void stop();

private:
  // Watches the folder and its subfolders; with reportFiles, reports the
  // files found in them (a folder moved in brings its files as they are).
  void addTree(const std::string& relative, bool reportFiles);
  void dropTree(const std::string& relative);
  void handle(const char* buffer, ssize_t length);
  void reportMissed(const char* why) noexcept;
  void run();

  int inotify_ = -1;
  int wake_ = -1;
  std::string root_;
  Callback callback_;
  MissedCallback missed_;
  std::unordered_map<int, std::string> folders_;  // watch -> folder relative to the root ("" for it)
  std::thread thread_;
};

}  // namespace platform

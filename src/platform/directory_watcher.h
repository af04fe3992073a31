#pragma once
// Reports, on a thread of its own, every file written under a directory tree
// (subfolders made later included), as a path relative to the root with "/"
// separators. Creating, deleting and renaming files report nothing.
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

namespace platform {

class DirectoryWatcher {
public:
  using Callback = std::function<void(const std::string& relativePath)>;

  DirectoryWatcher() = default;
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches `root` and everything below it; false when it cannot.
  bool start(const std::string& root, Callback callback);
  // Stops and joins the thread; the callback is not called afterwards.
  void stop();

private:
  void addTree(const std::string& relative);
  void run();

  int inotify_ = -1;
  int wake_ = -1;
  std::string root_;
  Callback callback_;
  std::unordered_map<int, std::string> folders_;  // watch -> folder relative to the root ("" for it)
  std::thread thread_;
};

}  // namespace platform

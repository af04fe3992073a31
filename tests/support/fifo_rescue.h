#pragma once
// Opens the other end of a FIFO after a while (and writes a line into it),
// unless it is dismissed first: a script that would wait on the FIFO for ever
// then goes on, and the test fails instead of hanging.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class FifoRescue {
public:
  explicit FifoRescue(std::string path, std::chrono::seconds after = std::chrono::seconds(10))
      : thread_([this, path, after] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_.wait_for(lock, after, [this] { return dismissed_; })) return;
          // O_RDWR never waits for the other end: both a reader and a writer go on.
          fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
          if (fd_ >= 0) (void)!::write(fd_, "12345678\n", 9);
          done_.wait(lock, [this] { return dismissed_; });
        }) {}
  ~FifoRescue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dismissed_ = true;
    }
    done_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool dismissed_ = false;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace testsupport

#include "server/stop_request.h"

#include <chrono>

StopRequest& StopRequest::operator=(bool on) {
  {
    // Under the lock, so that a wait that found it clear is waiting when
    // the notification comes.
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = on;
  }
  if (on) set_.notify_all();
  return *this;
}

bool StopRequest::waitFor(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return set_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return on_.load(); });
}

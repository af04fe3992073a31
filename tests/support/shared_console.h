#pragma once
// A console that other threads write to while the test reads it. Its room
// is made beforehand, so that a line from a thread that finds no memory at
// all (a logger's fixed line) still arrives.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

class SharedConsole : public std::streambuf {
 public:
  static constexpr size_t kRoom = size_t{1} << 20;

  SharedConsole() { text_.reserve(kRoom); }

  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // How many times `needle` has been written.
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(needle);
  }
  // Waits until `needle` has been written `times` times; false after
  // `patience`, which is never reached when things work.
  bool waitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return countLocked(needle) >= times; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  size_t countLocked(const std::string& needle) const {
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++n;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// The global logger's console (standard output) goes to `console` while
// this lives.
class CapturedStandardOutput {
 public:
  explicit CapturedStandardOutput(SharedConsole& console) : previous_(std::cout.rdbuf(&console)) {}
  ~CapturedStandardOutput() { std::cout.rdbuf(previous_); }
  CapturedStandardOutput(const CapturedStandardOutput&) = delete;
  CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;

 private:
  std::streambuf* previous_;
};

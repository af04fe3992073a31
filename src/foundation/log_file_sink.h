#pragma once
// The file behind the logger: each record is written straight from its text,
// never copied, so a record of any length is kept while memory is short.
// A record is the time stamp "[YYYY-MM-DD HH:MM:SS] ", the text, CR LF,
// flushed as it is written; one the file refuses (a full disk) leaves nothing
// of it behind.
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

// A failure of the log file: the system's reason, held without memory of its own.
class LogFileError : public std::exception {
 public:
  explicit LogFileError(int error) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[96];
};

// Single-threaded: its logger's caller holds the lock.
class LogFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Opens the file for appending, made when missing; throws LogFileError
  // when it cannot be opened.
  explicit LogFileSink(const std::string& fileName);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  // Both throw LogFileError when the file refuses; sink_it_ then takes back
  // what of the record the file took.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void write(std::string_view bytes);

  std::FILE* file_;
};

#include "foundation/log_file_sink.h"

#include <spdlog/pattern_formatter.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

LogFileError::LogFileError(int error) noexcept {
  // The GNU form: the text may be a static one rather than the buffer.
  const char* text = strerror_r(error, text_, sizeof text_);
  if (text != text_) {
    std::strncpy(text_, text, sizeof text_ - 1);
    text_[sizeof text_ - 1] = '\0';
  }
}

LogFileSink::LogFileSink(const std::string& fileName) : file_(std::fopen(fileName.c_str(), "ab")) {
  if (!file_) throw LogFileError(errno);
  // The pattern ends with the text (and adds no line end): formatted for an
  // empty text it is all that comes before the text.
  formatter_ = std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S] %v", spdlog::pattern_time_type::local,
                                                           std::string());
}

LogFileSink::~LogFileSink() { std::fclose(file_); }

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::details::log_msg stampOnly = msg;
  stampOnly.payload = {};
  spdlog::memory_buf_t stamp;  // the stamp fits the room it holds in place
  formatter_->format(stampOnly, stamp);
  // A record goes out whole or not at all: a full disk may take part of it,
  // which would run into the next record.
  struct stat before {};
  const bool sized = ::fstat(::fileno(file_), &before) == 0;
  try {
    write({stamp.data(), stamp.size()});
    write({msg.payload.data(), msg.payload.size()});
    write("\r\n");
    flush_();
  } catch (const LogFileError&) {
    __fpurge(file_);
    std::clearerr(file_);
    // Only what this record can have added: more is another writer's (a
    // second process appending to the same file), which stays.
    const off_t record = static_cast<off_t>(stamp.size() + msg.payload.size() + 2);
    struct stat after {};
    if (sized && ::fstat(::fileno(file_), &after) == 0 && after.st_size > before.st_size &&
        after.st_size - before.st_size < record)
      (void)::ftruncate(::fileno(file_), before.st_size);
    throw;
  }
}

void LogFileSink::flush_() {
  if (std::fflush(file_) != 0) throw LogFileError(errno);
}

void LogFileSink::write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, file_) != 1) throw LogFileError(errno);
}

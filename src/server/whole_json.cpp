#include "server/whole_json.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// The file's bytes a chunk at a time, for the parser's input.
class ChunkedFile {
 public:
  explicit ChunkedFile(int fd) : fd_(fd) {}
  ChunkedFile(const ChunkedFile&) = delete;
  ChunkedFile& operator=(const ChunkedFile&) = delete;

  bool atEnd() { return next_ == size_ && !refill(); }
  char current() const { return chunk_[next_]; }
  void advance() { ++next_; }
  bool failed() const { return failed_; }

 private:
  bool refill() {
    if (ended_) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = n < 0;
        ended_ = true;
        return false;
      }
      next_ = 0;
      size_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  char chunk_[65536];
  size_t next_ = 0, size_ = 0;
  bool ended_ = false, failed_ = false;
};

// The parser's view of a ChunkedFile: an input iterator, equal to the end
// one once the file has no byte left.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ChunkIterator() = default;  // the end
  explicit ChunkIterator(ChunkedFile& file) : file_(&file) {}
  char operator*() const { return file_->current(); }
  ChunkIterator& operator++() {
    file_->advance();
    return *this;
  }
  bool operator==(const ChunkIterator& other) const { return atEnd() == other.atEnd(); }

 private:
  bool atEnd() const { return !file_ || file_->atEnd(); }
  ChunkedFile* file_ = nullptr;
};

// Builds nothing: only whether the text is JSON matters.
struct ValueCheck {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

JsonValueRead readFirstJsonValue(int fd) noexcept {
  try {
    ChunkedFile file(fd);
    ValueCheck check;
    // Not strict: the first value decides, as when the list is loaded.
    const bool whole = nlohmann::json::sax_parse(ChunkIterator(file), ChunkIterator(), &check,
                                                 nlohmann::json::input_format_t::json, false);
    if (file.failed()) return JsonValueRead::kUnread;
    return whole ? JsonValueRead::kWhole : JsonValueRead::kNotWhole;
  } catch (...) {
    // No memory for a long text's token or a deep nesting.
    return JsonValueRead::kUnread;
  }
}

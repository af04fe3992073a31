#include "server/ban_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "platform/clock.h"
#include "server/server_events.h"
#include "server/startup_failure.h"

namespace {

constexpr uint32_t kPurgeIntervalMs = 60000;
constexpr uint32_t kClockError = 0xFFFFFFFFu;

const std::string Ban::*const kTextFields[] = {&Ban::name, &Ban::ip, &Ban::mac, &Ban::serial, &Ban::uid, &Ban::reason};
const char* const kTextFieldNames[] = {"name", "ip", "mac", "serial", "uid", "reason"};

// Clamps a number to the seconds range; nonsense (negative, NaN) becomes 0,
// which keeps the ban rather than letting it lapse.
uint32_t clampSeconds(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

uint32_t timestampFromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      auto v = j.get<uint64_t>();
      return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
    case nlohmann::json::value_t::number_integer: {
      auto v = j.get<int64_t>();
      if (v < 0) return 0;
      return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
    case nlohmann::json::value_t::number_float:
      return clampSeconds(j.get<double>());
    default:
      return j.get<bool>() ? 1u : 0u;  // the shape check let only booleans through
  }
}

float floatFromJson(double v) {
  // Converting an out-of-range double to float is undefined; keep the sign.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

// What is wrong with one element of the ban file, or "" when it can be read:
// an object whose text fields are strings and whose timestamp is a number or
// a boolean ("meta" of another kind is ignored).
std::string banShapeProblem(const nlohmann::json& element) {
  auto kind = [](const nlohmann::json& j) {
    const std::string name = j.type_name();
    if (j.is_null()) return name;
    return (j.is_array() || j.is_object() ? "an " : "a ") + name;
  };
  if (!element.is_object()) return " is " + kind(element) + ", not an object";
  for (auto field : kTextFieldNames) {
    auto it = element.find(field);
    if (it != element.end() && !it->is_string()) return std::string(": '") + field + "' is " + kind(*it) + ", not a string";
  }
  if (auto it = element.find("timestamp"); it != element.end() && !it->is_number() && !it->is_boolean())
    return ": 'timestamp' is " + kind(*it) + ", not a number";
  return "";
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte does not start one.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Ban texts are bytes (a name may come in a client's code page) but the file
// is UTF-8 JSON. Valid UTF-8 is written as it is; every other byte becomes
// "%HH" and '%' itself "%25", so the file reads back to the same bytes
// whatever code page the server or the client uses, and an owner can still
// read and edit it.
constexpr char kEscape = '%';

std::string textToFile(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = text[i] == kEscape ? 0 : utf8SequenceLength(text, i);
    if (len == 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += kEscape;
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The inverse of textToFile. A '%' that does not start an escape (an owner's
// "100%") stays as it is.
std::string textFromFile(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kEscape && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A text member of a ban object (a string: checked by banShapeProblem).
std::string textMember(const nlohmann::json& element, const char* key) {
  return textFromFile(element.value(key, std::string()));
}

Ban banFromJson(const nlohmann::json& element) {
  // Only for elements that passed banShapeProblem.
  Ban ban;
  ban.name = textMember(element, "name");
  ban.ip = textMember(element, "ip");
  ban.mac = textMember(element, "mac");
  ban.serial = textMember(element, "serial");
  ban.uid = textMember(element, "uid");
  ban.reason = textMember(element, "reason");
  if (auto it = element.find("timestamp"); it != element.end()) ban.timestamp = timestampFromJson(*it);
  if (auto it = element.find("meta"); it != element.end() && it->is_object()) {
    for (const auto& [fileKey, value] : it->items()) {
      const std::string key = textFromFile(fileKey);
      switch (value.type()) {
        case nlohmann::json::value_t::string:
          ban.meta.emplace(key, textFromFile(value.get<std::string>()));
          break;
        case nlohmann::json::value_t::boolean:
          ban.meta.emplace(key, value.get<bool>());
          break;
        case nlohmann::json::value_t::number_integer:
          ban.meta.emplace(key, static_cast<int32_t>(value.get<int64_t>()));
          break;
        case nlohmann::json::value_t::number_unsigned:
          ban.meta.emplace(key, static_cast<int32_t>(value.get<uint64_t>()));
          break;
        case nlohmann::json::value_t::number_float:
          ban.meta.emplace(key, floatFromJson(value.get<double>()));
          break;
        default:
          break;  // null, arrays and objects are not meta values
      }
    }
  }
  return ban;
}

nlohmann::json banToJson(const Ban& ban) {
  nlohmann::json j = nlohmann::json::object();
  if (!ban.name.empty()) j["name"] = textToFile(ban.name);
  if (!ban.ip.empty()) j["ip"] = textToFile(ban.ip);
  if (!ban.mac.empty()) j["mac"] = textToFile(ban.mac);
  if (!ban.serial.empty()) j["serial"] = textToFile(ban.serial);
  if (!ban.uid.empty()) j["uid"] = textToFile(ban.uid);
  if (!ban.reason.empty()) j["reason"] = textToFile(ban.reason);
  if (ban.timestamp != 0) j["timestamp"] = ban.timestamp;
  if (!ban.meta.empty()) {
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [key, value] : ban.meta) {
      std::visit(
          [&meta, fileKey = textToFile(key)](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float>) meta[fileKey] = static_cast<double>(v);
            else if constexpr (std::is_same_v<T, std::string>) meta[fileKey] = textToFile(v);
            else meta[fileKey] = v;
          },
          value);
    }
    j["meta"] = std::move(meta);
  }
  return j;
}

bool matchesEqual(const Ban& ban, const Ban& query) {
  for (auto field : kTextFields) {
    if (!(query.*field).empty() && query.*field != ban.*field) return false;
  }
  if (query.timestamp != 0 && query.timestamp != ban.timestamp) return false;
  for (const auto& [key, value] : query.meta) {
    auto it = ban.meta.find(key);
    if (it == ban.meta.end() || !(it->second == value)) return false;
  }
  return true;
}

// Start-up ends over a ban file that cannot be read: running without the
// bans it was meant to hold would let banned players in.
[[noreturn]] void failLoading(const BanList& list, const std::string& fault) {
  list.log().error("Failed to load bans file: ", list.path(), " (", fault, ")");
  throw StartupFailure("Failed to load bans file: " + list.path() + " (" + fault + ")");
}

size_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::string systemError(int error) { return std::generic_category().message(error); }

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it now: 0 or the error, which may be a write that never reached the disk.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// What a path that is not a regular file is, for messages.
std::string kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// What reading a file found: its bytes, no file, a file that could not be
// opened, or one refused (not a regular file, too large, a read error).
struct FileText {
  enum Status { kRead, kMissing, kUnopened, kRefused };
  Status status = kMissing;
  std::string text;   // kRead
  std::string fault;  // why, for the others
};

// Reads a regular file of at most kMaxBansFileBytes whole. Nothing else is
// read: a named pipe would wait for a writer for ever, a device never ends.
FileText readFileText(const std::string& path) {
  FileText result;
  // Not blocking, so that opening a named pipe does not wait for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    result.status = error == ENOENT ? FileText::kMissing : FileText::kUnopened;
    result.fault = systemError(error);
    return result;
  }
  result.status = FileText::kRefused;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    result.fault = systemError(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.fault = "it is " + kindOfFile(st.st_mode);
    return result;
  }
  const std::string tooLarge = "it is larger than " + std::to_string(kMaxBansFileBytes >> 30) + " GiB";
  if (static_cast<uint64_t>(st.st_size) > kMaxBansFileBytes) {
    result.fault = tooLarge;
    return result;
  }
  result.text.reserve(static_cast<size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.fault = systemError(errno);
      result.text.clear();
      return result;
    }
    if (result.text.size() + static_cast<size_t>(n) > kMaxBansFileBytes) {  // it grew meanwhile
      result.fault = tooLarge;
      result.text.clear();
      return result;
    }
    result.text.append(block, static_cast<size_t>(n));
  }
  result.status = FileText::kRead;
  return result;
}

// A new file at `path`: never one that exists, never through a symbolic link.
int createNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Writes all of `text` and flushes it to disk: 0 or the error.
int writeAndSync(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Makes a new file at `path` holding `text`: 0 or the error (EEXIST when
// the name is taken).
int writeNewFile(const std::string& path, std::string_view text) {
  Descriptor fd(createNewFile(path));
  if (fd.get() < 0) return errno;
  int error = writeAndSync(fd.get(), text);
  if (error == 0) error = fd.close();
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// Renames `from` to `to` unless something is there already: 0 or the error
// (EEXIST when the name is taken).
int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system that cannot: a hard link refuses a taken name the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// "YYYYMMDD-HHMMSS" of the current time (UTC), for the names of kept files.
std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (now != static_cast<std::time_t>(-1) && ::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return stamp;
}

// Puts something under the first free name of `base`, "<base>-2",
// "<base>-3", ...; `place` makes it at the name it is given without
// replacing anything, returning 0 or the error. The name used, or "" with
// `fault` set.
template <class Place>
std::string keepUnderFreeName(const std::string& base, Place place, std::string& fault) {
  std::string name = base;
  for (int n = 2; n <= 1000; name = base + "-" + std::to_string(n++)) {
    const int error = place(name);
    if (error == 0) return name;
    if (error != EEXIST) {
      fault = "it could not be kept as " + name + ": " + systemError(error);
      return "";
    }
  }
  fault = "every name for keeping it is taken (" + base + "...)";
  return "";
}

// An owner's file goes to "<path>.changed-YYYYMMDD-HHMMSS" (UTC).
template <class Place>
std::string keepAsChangedFile(const std::string& path, Place place, std::string& fault) {
  return keepUnderFreeName(path + ".changed-" + timeStamp(), place, fault);
}

void warnKept(const BanList& list, const std::string& kept) {
  list.log().warn("Bans file ", list.path(), " was changed outside the server; the changed file is kept as ", kept);
}

// Before a save replaces the file: what the file holds now (a hash; empty
// when there is none), having kept it beside the file when the list does not
// know it. False, with `fault`, when a changed file can be neither read nor
// kept: nothing may be written then.
bool keepChangedFile(const BanList& list, std::optional<size_t>& found, std::string& fault) {
  const std::string& path = list.path();
  const FileText now = readFileText(path);
  found.reset();
  if (now.status == FileText::kMissing) return true;
  if (now.status != FileText::kRead) {
    fault = path + " cannot be read to keep it (" + now.fault + ")";
    return false;
  }
  found = textHash(now.text);
  if (list.fileHash == found) return true;
  std::string keepFault;
  const std::string kept =
      keepAsChangedFile(path, [&now](const std::string& name) { return writeNewFile(name, now.text); }, keepFault);
  if (kept.empty()) {
    fault = "it was changed outside the server and " + keepFault;
    return false;
  }
  warnKept(list, kept);
  return true;
}

// Creates "<path>.tmp" afresh. A symbolic link left there is removed, never
// written through; a file left there (by a crash, perhaps with an owner's
// edit in it) is kept; anything else is in the way. The descriptor, or -1
// with `fault`.
int createTempFile(const BanList& list, const std::string& temp, std::string& fault) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = createNewFile(temp);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      fault = "creating " + temp + ": " + systemError(errno);
      return -1;
    }
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      ::unlink(temp.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      fault = temp + " is " + kindOfFile(st.st_mode) + " in the way";
      return -1;
    }
    std::string keepFault;
    const std::string kept = keepAsChangedFile(
        list.path(), [&temp](const std::string& name) { return moveWithoutReplacing(temp, name); }, keepFault);
    if (kept.empty()) {
      fault = "a leftover " + temp + " is in the way: " + keepFault;
      return -1;
    }
    list.log().warn("A leftover ", temp, " was kept as ", kept);
  }
  fault = temp + " keeps coming back";
  return -1;
}

// After the exchange `temp` holds what the file held at that moment: the
// file the pre-check saw (`expected`, a hash) goes; anything else was put
// there meanwhile (an owner's edit) and is kept.
void settleDisplacedFile(const BanList& list, const std::string& temp, const std::optional<size_t>& expected) {
  const FileText out = readFileText(temp);
  if (out.status == FileText::kMissing) return;
  if (out.status == FileText::kRead && expected && textHash(out.text) == *expected) {
    ::unlink(temp.c_str());
    return;
  }
  std::string fault;
  const std::string kept = keepAsChangedFile(
      list.path(), [&temp](const std::string& name) { return moveWithoutReplacing(temp, name); }, fault);
  if (kept.empty()) {
    // The next save keeps it, as any file left at that name.
    list.log().error("Bans file ", list.path(), " was changed outside the server and ", fault, "; it is left as ",
                     temp);
    return;
  }
  warnKept(list, kept);
}

// Puts the written temporary file in place of the list's file: "" or the
// fault. Exchanged, so that a file put there after the pre-check comes out
// and is kept rather than replaced unseen.
std::string swapIn(BanList& list, const std::string& temp, const std::optional<size_t>& expected) {
  const std::string& path = list.path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!list.exchangeNames) {
      if (std::rename(temp.c_str(), path.c_str()) == 0) return "";
      return "replacing " + path + ": " + systemError(errno);
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      settleDisplacedFile(list, temp, expected);
      return "";
    }
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      list.exchangeNames = false;  // this file system cannot exchange names
      continue;
    }
    if (error != ENOENT) return "replacing " + path + ": " + systemError(error);
    // No file there: move in, unless one has appeared meanwhile.
    const int moved = moveWithoutReplacing(temp, path);
    if (moved == 0) return "";
    if (moved != EEXIST) return "replacing " + path + ": " + systemError(moved);
  }
  return "replacing " + path + ": it keeps changing";
}

// The file's text of `bans`. Every text is valid UTF-8 by now; strict, so a
// slip shows as a failed save.
std::string fileText(const std::vector<Ban>& bans) {
  nlohmann::json doc = nlohmann::json::array();
  for (const Ban& ban : bans) doc.push_back(banToJson(ban));
  return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

// One save of `bans`: "" when the file holds them, else why not.
std::string trySave(BanList& list, const std::vector<Ban>& bans) {
  const std::string& path = list.path();
  if (list.saveBlocked) return "the unreadable file there could not be backed up, so it is not replaced";
  const std::string text = fileText(bans);

  // An owner's edit made while the server runs is kept, never lost.
  std::optional<size_t> expected;
  std::string fault;
  if (!keepChangedFile(list, expected, fault)) return fault;

  // Written beside the file and swapped in: a crash or a full disk leaves
  // the old file, never a truncated one.
  const std::string temp = path + ".tmp";
  Descriptor fd(createTempFile(list, temp, fault));
  if (fd.get() < 0) return fault;
  int error = writeAndSync(fd.get(), text);
  if (error == 0) error = fd.close();
  fault = error == 0 ? swapIn(list, temp, expected) : "writing " + temp + ": " + systemError(error);
  if (!fault.empty()) {
    ::unlink(temp.c_str());
    return fault;
  }
  list.fileHash = textHash(text);
  return "";
}

// A save of `bans` that says what went wrong: the first failure in a row
// (`failing` tells) with its reason, and a success after failures. True when
// the file holds them.
bool writeBans(BanList& list, const std::vector<Ban>& bans, bool failing) {
  std::string fault;
  try {
    fault = trySave(list, bans);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "an unknown error";
  }
  try {
    if (!fault.empty() && !failing) {
      list.log().error("Failed to save bans file: ", list.path(), " (", fault, "); it will be tried again");
    } else if (fault.empty() && failing) {
      list.log().print(ColoredText("Saved bans file: ", 10), list.path(), " (the failure reported before is over)");
    }
  } catch (...) {
  }
  return fault.empty();
}

// Puts one change into the list it was made to.
void applyChange(std::vector<Ban>& bans, BanChange& change) {
  switch (change.kind) {
    case BanChange::kAppend:
      bans.push_back(std::move(change.ban));
      break;
    case BanChange::kErase:
      if (change.index < bans.size()) bans.erase(bans.begin() + static_cast<std::ptrdiff_t>(change.index));
      break;
    case BanChange::kPurge:
      std::erase_if(bans, [t = change.seconds](const Ban& b) { return b.timestamp != 0 && b.timestamp < t; });
      break;
    case BanChange::kReset:
      bans = std::move(change.bans);
      break;
    case BanChange::kRewrite:
      break;
  }
}

}  // namespace

// Writes the list on a thread of its own. It keeps its own copy of the list,
// brought up to date with the changes handed to it, so the main thread never
// copies or writes the whole list; changes that arrive while it writes go
// into the next write together.
class BanList::Writer {
 public:
  explicit Writer(BanList& list) : list_(list), thread_([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();  // what was handed over is written first
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void hand(std::vector<BanChange>&& changes) {
    {
      std::lock_guard lock(mutex_);
      for (BanChange& c : changes) {
        if (c.kind == BanChange::kReset) queue_.clear();  // the list is replaced whole
        queue_.push_back(std::move(c));
      }
      ++handed_;
    }
    wake_.notify_all();
  }
  // Whether all handed over is done (then `saved` tells how the last write went).
  bool idle(bool& saved) {
    std::lock_guard lock(mutex_);
    saved = saved_;
    return done_ == handed_;
  }
  bool waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return done_ == handed_; });
    return saved_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || done_ != handed_; });
      if (done_ == handed_) return;  // stopped, nothing left
      std::vector<BanChange> batch;
      batch.swap(queue_);
      const uint64_t upTo = handed_;
      bool failing = !saved_;
      lock.unlock();
      bool saved = false;
      try {
        bool write = false;
        for (BanChange& c : batch) {
          write = write || c.kind != BanChange::kPurge;  // expiry alone does not write
          applyChange(bans_, c);
        }
        batch.clear();
        saved = write ? writeBans(list_, bans_, failing) : !failing;
      } catch (...) {
        // No memory for a change: rather than end the process, the save
        // counts as failed; the file keeps what it held.
      }
      lock.lock();
      saved_ = saved;
      done_ = upTo;
      idle_.notify_all();
    }
  }

  BanList& list_;
  std::vector<Ban> bans_;  // the writer's own copy
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<BanChange> queue_;
  uint64_t handed_ = 0, done_ = 0;
  bool saved_ = true;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

bool Ban::isEmpty() const {
  for (auto field : kTextFields) {
    if (!(this->*field).empty()) return false;
  }
  return timestamp == 0 && meta.empty();
}

uint32_t banExpiry(uint32_t nowSeconds, uint64_t minutes) {
  constexpr uint64_t kMax = 0xFFFFFFFFu;
  if (minutes > kMax / 60) return static_cast<uint32_t>(kMax);
  uint64_t end = uint64_t{nowSeconds} + minutes * 60;
  return static_cast<uint32_t>(end > kMax ? kMax : end);
}

uint32_t wallClockSeconds() {
  std::time_t t = std::time(nullptr);
  if (t == static_cast<std::time_t>(-1)) return kClockError;
  if (t < 0) return 0;
  // Past 2106 the 32-bit field cannot hold the time; saturate.
  if (static_cast<uint64_t>(t) >= kClockError) return kClockError - 1;
  return static_cast<uint32_t>(t);
}

BanList::BanList(std::string path) : BanList(std::move(path), Logger::global()) {}

BanList::BanList(std::string path, Logger& log) : path_(std::move(path)), log_(log) {
  load = [this] { return loadBansFile(*this); };
  save = [this] { return saveBansFile(*this); };
}

BanList::~BanList() {
  try {
    if (!closed_) close();
  } catch (...) {
    // A replaced save may throw; nothing can be done about it here.
  }
}

void BanList::record(BanChange change) {
  if (change.kind == BanChange::kReset) changes_.clear();  // the list is replaced whole
  changes_.push_back(std::move(change));
}

void BanList::saveChanges() {
  const bool handed = save();
  changes_.clear();  // a replaced save takes the file over
  retryScheduled_ = false;  // timed from the next update
  if (!handed) saved(false);
  else awaiting_ = true;
  settle();
}

void BanList::settle() {
  if (!awaiting_) return;
  bool ok = true;
  if (writer_ && !writer_->idle(ok)) return;
  awaiting_ = false;
  saved(ok);
}

void BanList::saved(bool ok) {
  constexpr uint32_t kFirstRetryMs = 1000;
  constexpr uint32_t kLastRetryMs = 60000;
  unsaved_ = !ok;
  if (ok) unsavedChanges_ = 0;
  retryDelayMs_ = ok ? 0 : std::min(kLastRetryMs, retryDelayMs_ == 0 ? kFirstRetryMs : retryDelayMs_ * 2);
}

bool BanList::wait() {
  if (writer_) writer_->waitIdle();
  settle();
  return !unsaved_;
}

bool BanList::close() {
  closed_ = true;
  if (wait()) {
    writer_.reset();
    return true;
  }
  // Once more: the disk may have room again.
  record({BanChange::kRewrite});
  saveChanges();
  const bool ok = wait();
  writer_.reset();
  if (ok) return true;
  std::string fault;
  std::string kept;
  try {
    const std::string text = fileText(bans);
    kept = keepUnderFreeName(
        path_ + ".unsaved-" + timeStamp(), [&text](const std::string& name) { return writeNewFile(name, text); },
        fault);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!kept.empty()) {
    log_.error("Bans file ", path_, " could not be saved; the list (", unsavedChanges_,
               " changes newer than the file) is kept as ", kept, ": put it in place of ", path_,
               " before the next start");
  } else {
    log_.error("Bans file ", path_, " could not be saved, nor the list kept beside it (", fault, "): ",
               unsavedChanges_, " changes are lost");
  }
  return false;
}

bool sharesAnyText(const Ban& ban, const Ban& query) {
  for (auto field : kTextFields) {
    if (!(query.*field).empty() && query.*field == ban.*field) return true;
  }
  return false;
}

const Ban* BanList::findAny(const Ban& query) const {
  for (const Ban& ban : bans) {
    if (sharesAnyText(ban, query)) return &ban;
  }
  return nullptr;
}

const Ban* BanList::findEqual(const Ban& query) const {
  for (const Ban& ban : bans) {
    if (matchesEqual(ban, query)) return &ban;
  }
  return nullptr;
}

bool BanList::add(const Ban& ban) {
  if (findEqual(ban)) return false;
  // Handlers get their own copy: a script may change the list meanwhile.
  const Ban candidate = ban;
  if (serverEvents().onBan(candidate)) return false;
  bans.push_back(candidate);
  record({BanChange::kAppend, candidate});
  ++unsavedChanges_;
  saveChanges();
  return true;
}

uint32_t BanList::remove(const Ban& query, bool firstOnly) {
  uint32_t removed = 0;
  size_t i = 0;
  while (i < bans.size()) {
    if (!matchesEqual(bans[i], query)) {
      ++i;
      continue;
    }
    // The handler sees a copy; if a script changed the list meanwhile, find
    // the ban again rather than trusting the old position.
    const Ban victim = bans[i];
    if (serverEvents().onUnban(victim)) {
      ++i;
      continue;
    }
    if (i >= bans.size() || !(bans[i] == victim)) {
      size_t j = 0;
      while (j < bans.size() && !(bans[j] == victim)) ++j;
      if (j == bans.size()) {
        ++i;
        continue;
      }
      i = j;
    }
    bans.erase(bans.begin() + static_cast<std::ptrdiff_t>(i));
    record({BanChange::kErase, {}, i});
    ++removed;
    ++unsavedChanges_;
    if (firstOnly) break;
  }
  if (removed > 0) saveChanges();
  return removed;
}

void BanList::update() { update(platform::nowMs(), wallClockSeconds()); }

void BanList::update(uint32_t nowMs, uint32_t nowSeconds) {
  settle();
  if (unsaved_ && !awaiting_) {
    if (!retryScheduled_) {
      retryScheduled_ = true;
      retryAt_ = nowMs + retryDelayMs_;
    } else if (!platform::stampBefore(nowMs, retryAt_)) {
      record({BanChange::kRewrite});
      saveChanges();
    }
  }
  // The monotonic clock starts anywhere, so the first call always purges.
  if (purgedOnce_ && !platform::stampBefore(nextPurgeTime_, nowMs)) return;
  if (nowSeconds != kClockError) {
    BanChange purge{BanChange::kPurge};
    purge.seconds = nowSeconds;
    if (std::erase_if(bans, [nowSeconds](const Ban& b) { return b.timestamp != 0 && b.timestamp < nowSeconds; }) > 0)
      record(std::move(purge));
  }
  nextPurgeTime_ = nowMs + kPurgeIntervalMs;
  purgedOnce_ = true;
}

bool loadBansFile(BanList& list) {
  list.wait();  // the writer is done with the file's hash and the file
  const std::string& path = list.path();
  FileText file = readFileText(path);
  switch (file.status) {
    case FileText::kMissing:
      list.fileHash.reset();
      list.log().warn("Failed to open bans file: ", path);
      return false;
    case FileText::kUnopened:
      list.fileHash.reset();
      list.log().warn("Failed to open bans file: ", path, " (", file.fault, ")");
      return false;
    case FileText::kRefused:
      failLoading(list, file.fault);
    case FileText::kRead:
      break;
  }
  list.fileHash = textHash(file.text);
  try {
    std::istringstream in(file.text);
    nlohmann::json doc;
    try {
      // One value is read; anything after it is ignored.
      in >> doc;
    } catch (const nlohmann::json::parse_error& e) {
      list.log().error("Failed to parse bans file:", e.what());
      // Keep the unreadable file, as read, under a name of its own: the next
      // save replaces it, and an earlier unreadable file kept there stays.
      std::string fault;
      const std::string backup = keepUnderFreeName(
          path + ".bak", [&file](const std::string& name) { return writeNewFile(name, file.text); }, fault);
      if (backup.empty()) {
        list.saveBlocked = true;
        list.log().error("Failed to back up bans file: ", path, " (", fault, "); bans will not be saved");
      } else {
        list.log().warn("Unreadable bans file kept as: ", backup);
      }
      return false;
    } catch (const nlohmann::json::out_of_range& e) {
      // Well-formed JSON with a number no value can hold (1e400): the file
      // is the owner's and of the wrong shape.
      const std::string what = e.what();
      const size_t open = what.find('\'');
      const size_t close = open == std::string::npos ? open : what.find('\'', open + 1);
      const std::string number = close == std::string::npos ? std::string() : what.substr(open + 1, close - open - 1);
      failLoading(list, "number out of range: " + number);
    }

    size_t position = 0;
    auto append = [&](const nlohmann::json& element) {
      ++position;
      const std::string problem = banShapeProblem(element);
      if (!problem.empty()) failLoading(list, "ban " + std::to_string(position) + problem);
      list.bans.push_back(banFromJson(element));
    };
    if (doc.is_array() || doc.is_object()) {
      for (const auto& element : doc) append(element);
    } else if (!doc.is_null()) {
      append(doc);
    }
    // The writer starts from the list as loaded.
    list.record({BanChange::kReset, {}, 0, 0, list.bans});
  } catch (const std::bad_alloc&) {
    failLoading(list, "not enough memory to read it");
  }
  return true;
}

bool saveBansFile(BanList& list) {
  try {
    const bool whole = list.changes_.empty();
    if (whole) list.record({BanChange::kReset, {}, 0, 0, list.bans});
    if (!list.writer_) list.writer_ = std::make_unique<BanList::Writer>(list);
    list.writer_->hand(std::move(list.changes_));
    list.changes_.clear();
    return whole ? list.writer_->waitIdle() : true;
  } catch (...) {
    return false;  // no memory for the copy or no thread: the file lags
  }
}

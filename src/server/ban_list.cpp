#include "server/ban_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "platform/clock.h"
#include "server/server_events.h"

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

// Writes `text` to `path` and flushes it to disk; false on any failure.
bool writeWholeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

size_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

bool readWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return !in.bad();
}

// "<path>.changed-YYYYMMDD-HHMMSS" for the current UTC time, with "-2", "-3",
// ... added when that name is taken.
std::string changedFileName(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (now != static_cast<std::time_t>(-1) && ::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = path + ".changed-" + stamp;
  std::string name = base;
  std::error_code ec;
  for (int n = 2; n < 1000 && std::filesystem::exists(name, ec); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Before a save replaces the file: true when the file holds what the list
// last read or wrote (or is gone), or when what it holds now was kept beside
// it; false when a changed file could not be kept.
bool keepChangedFile(const BanList& list) {
  if (!list.fileSeen) return true;  // never read nor written: nothing to compare with
  const std::string& path = list.path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return true;  // removed: nothing to keep
  std::string now;
  if (readWholeFile(path, now) && list.fileSeen->exists && textHash(now) == list.fileSeen->hash) return true;
  const std::string kept = changedFileName(path);
  std::filesystem::copy_file(path, kept, std::filesystem::copy_options::none, ec);
  if (ec) {
    list.log().error("Failed to keep the changed bans file ", path, " as ", kept, " (", ec.message(),
                     "); bans not saved");
    return false;
  }
  list.log().warn("Bans file ", path, " was changed outside the server; the changed file is kept as ", kept);
  return true;
}

}  // namespace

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
  save = [this] { saveBansFile(*this); };
}

const Ban* BanList::findAny(const Ban& query) const {
  for (const Ban& ban : bans) {
    for (auto field : kTextFields) {
      if (!(query.*field).empty() && query.*field == ban.*field) return &ban;
    }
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
  save();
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
    ++removed;
    if (firstOnly) break;
  }
  if (removed > 0) save();
  return removed;
}

void BanList::update() { update(platform::nowMs(), wallClockSeconds()); }

void BanList::update(uint32_t nowMs, uint32_t nowSeconds) {
  // The monotonic clock starts anywhere, so the first call always purges.
  if (purgedOnce_ && !platform::stampBefore(nextPurgeTime_, nowMs)) return;
  if (nowSeconds != kClockError) {
    std::erase_if(bans, [nowSeconds](const Ban& b) { return b.timestamp != 0 && b.timestamp < nowSeconds; });
  }
  nextPurgeTime_ = nowMs + kPurgeIntervalMs;
  purgedOnce_ = true;
}

bool loadBansFile(BanList& list) {
  const std::string& path = list.path();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    // A folder opens but holds no file: the owner's mistake, ended like a wrong shape.
    list.log().error("Failed to load bans file: ", path, " (it is a folder)");
    throw 1;
  }
  std::string text;
  if (!readWholeFile(path, text)) {
    list.fileSeen = BanList::FileSeen{};
    list.log().warn("Failed to open bans file: ", path);
    return false;
  }
  list.fileSeen = BanList::FileSeen{true, textHash(text)};
  std::istringstream in(std::move(text));
  nlohmann::json doc;
  try {
    // One value is read; anything after it is ignored.
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    list.log().error("Failed to parse bans file:", e.what());
    // Keep the unreadable file: the next save would otherwise replace it.
    const std::string backup = path + ".bak";
    std::error_code ec;
    std::filesystem::copy_file(path, backup, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      list.saveBlocked = true;
      list.log().error("Failed to back up bans file: ", path, " (", ec.message(), "); bans will not be saved");
    } else {
      list.log().warn("Unreadable bans file kept as: ", backup);
    }
    return false;
  } catch (const nlohmann::json::out_of_range& e) {
    // Well-formed JSON with a number no value can hold (1e400): the file is
    // the owner's and of the wrong shape, which ends start-up like the rest.
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = open == std::string::npos ? open : what.find('\'', open + 1);
    const std::string number = close == std::string::npos ? std::string() : what.substr(open + 1, close - open - 1);
    list.log().error("Failed to load bans file: ", path, " (number out of range: ", number, ")");
    throw 1;
  }

  // A file of the wrong shape ends start-up: running without the bans it was
  // meant to hold would let banned players in.
  size_t position = 0;
  auto append = [&](const nlohmann::json& element) {
    ++position;
    const std::string problem = banShapeProblem(element);
    if (!problem.empty()) {
      list.log().error("Failed to load bans file: ", path, " (ban ", position, problem, ")");
      throw 1;
    }
    list.bans.push_back(banFromJson(element));
  };
  if (doc.is_array() || doc.is_object()) {
    for (const auto& element : doc) append(element);
  } else if (!doc.is_null()) {
    append(doc);
  }
  return true;
}

void saveBansFile(const BanList& list) {
  const std::string& path = list.path();
  try {
    if (list.saveBlocked) {
      list.log().error("Failed to save bans file: ", path);
      return;
    }
    nlohmann::json doc = nlohmann::json::array();
    for (const Ban& ban : list.bans) doc.push_back(banToJson(ban));
    // Every text is valid UTF-8 by now; strict, so a slip shows as a failed save.
    std::string text = doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);

    // Written beside the file and renamed over it: a crash or a full disk
    // leaves the old file, never a truncated one.
    // An owner's edit made while the server runs is kept, never lost.
    if (!keepChangedFile(list)) return;
    const std::string temp = path + ".tmp";
    if (!writeWholeFile(temp, text) || std::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      list.log().error("Failed to save bans file: ", path);
      return;
    }
    list.fileSeen = BanList::FileSeen{true, textHash(text)};
  } catch (...) {
    try {
      list.log().error("Failed to save bans file: ", path);
    } catch (...) {
    }
  }
}

#include "server/ban_json.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <string_view>

namespace {

// The file's number as a timestamp: the nearest one a ban can hold (a
// fraction cut off; negatives and NaN become 0, which keeps the ban rather
// than letting it lapse). `exact` tells whether that is the file's value.
uint32_t timestampFromJson(const nlohmann::json& j, bool& exact) {
  constexpr double kMax = 4294967295.0;
  exact = true;
  switch (j.type()) {
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_float: {
      const double v = j.get<double>();
      const uint32_t t = !(v > 0) ? 0u : v >= kMax ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
      // Integers past 2^53 are not exact as doubles: compare them whole.
      if (j.is_number_unsigned()) exact = j.get<uint64_t>() == t;
      else if (j.is_number_integer()) exact = j.get<int64_t>() == t;
      else exact = static_cast<double>(t) == v;
      return t;
    }
    default:
      return j.get<bool>() ? 1u : 0u;  // the shape check let only booleans through
  }
}

// The file's integer as a meta int: the nearest one a ban can hold.
int32_t metaIntegerFromJson(const nlohmann::json& j, bool& exact) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const int64_t v = j.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(j.get<uint64_t>(), kMax))
                                           : std::clamp(j.get<int64_t>(), kMin, kMax);
  exact = j.is_number_unsigned() ? j.get<uint64_t>() == static_cast<uint64_t>(v) : j.get<int64_t>() == v;
  return static_cast<int32_t>(v);
}

// The file's number as a meta float: beyond a float's range, the largest
// one with its sign (converting such a double is undefined).
float metaFloatFromJson(double v, bool& exact) {
  exact = std::isnan(v) || std::fabs(v) <= FLT_MAX;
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
  for (const auto& field : kBanTextFields) {
    auto it = element.find(field.name);
    if (it != element.end() && !it->is_string())
      return std::string(": '") + field.name + "' is " + kind(*it) + ", not a string";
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

// Only for elements that passed banShapeProblem. A number the ban cannot
// hold as written is added to `unkept`, saying what it is read as.
Ban banFromJson(const nlohmann::json& element, size_t position, std::vector<std::string>& unkept) {
  Ban ban;
  auto note = [&](const std::string& why, const nlohmann::json& readAs) {
    unkept.push_back("ban " + std::to_string(position) + ": " + why + "; it is read as " + readAs.dump());
  };
  for (const auto& field : kBanTextFields) ban.*field.member = textFromFile(element.value(field.name, std::string()));
  if (auto it = element.find("timestamp"); it != element.end()) {
    bool exact = true;
    ban.timestamp = timestampFromJson(*it, exact);
    if (!exact) note(timestampUnkept(it->dump()), ban.timestamp);
  }
  if (auto it = element.find("meta"); it != element.end() && it->is_object()) {
    for (const auto& [fileKey, value] : it->items()) {
      const std::string key = textFromFile(fileKey);
      bool exact = true;
      switch (value.type()) {
        case nlohmann::json::value_t::string:
          ban.meta.emplace(key, textFromFile(value.get<std::string>()));
          break;
        case nlohmann::json::value_t::boolean:
          ban.meta.emplace(key, value.get<bool>());
          break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: {
          const int32_t i = metaIntegerFromJson(value, exact);
          ban.meta.emplace(key, i);
          if (!exact) note(metaIntegerUnkept(fileKey, value.dump()), i);
          break;
        }
        case nlohmann::json::value_t::number_float: {
          const float f = metaFloatFromJson(value.get<double>(), exact);
          ban.meta.emplace(key, f);
          if (!exact) note(metaFloatUnkept(fileKey, value.dump()), static_cast<double>(f));
          break;
        }
        default:
          break;  // null, arrays and objects are not meta values
      }
    }
  }
  return ban;
}

// Where in `text` the first byte other than JSON white space at or after
// `from` is: line and column, 1-based; line 0 when there is none.
void findTrailingText(const std::string& text, size_t from, BanFileContents& out) {
  const size_t at = text.find_first_not_of(" \t\r\n", from);
  if (at == std::string::npos) return;
  out.trailingLine = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++out.trailingLine;
      lineStart = i + 1;
    }
  }
  out.trailingColumn = at - lineStart + 1;
}

}  // namespace

nlohmann::json banToJson(const Ban& ban) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& field : kBanTextFields) {
    if (!(ban.*field.member).empty()) j[field.name] = textToFile(ban.*field.member);
  }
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

BanFileContents parseBanFile(const std::string& text) {
  BanFileContents out;
  std::istringstream in(text);
  nlohmann::json doc;
  try {
    // One value is read: the list. What follows it is looked at below.
    in >> doc;
  } catch (const nlohmann::json::parse_error& e) {
    out.status = BanFileContents::kUnparsable;
    out.fault = e.what();
    return out;
  } catch (const nlohmann::json::out_of_range& e) {
    // Well-formed JSON with a number no value can hold (1e400): the file
    // is the owner's and of the wrong shape.
    const std::string what = e.what();
    const size_t open = what.find('\'');
    const size_t close = open == std::string::npos ? open : what.find('\'', open + 1);
    out.status = BanFileContents::kWrongShape;
    out.fault = "number out of range: " +
                (close == std::string::npos ? std::string() : what.substr(open + 1, close - open - 1));
    return out;
  }
  // The reader stops just after a list or an object (a number, which reads
  // one byte more, is of the wrong shape anyway); at the end of the text it
  // tells no position.
  const std::streamoff end = in.tellg();
  if (end >= 0) findTrailingText(text, static_cast<size_t>(end), out);

  size_t position = 0;
  auto append = [&](const nlohmann::json& element) {
    ++position;
    const std::string problem = banShapeProblem(element);
    if (!problem.empty()) {
      out.status = BanFileContents::kWrongShape;
      out.fault = "ban " + std::to_string(position) + problem;
      return false;
    }
    out.bans.push_back(banFromJson(element, position, out.unkept));
    return true;
  };
  if (doc.is_array() || doc.is_object()) {
    for (const auto& element : doc) {
      if (!append(element)) break;
    }
  } else if (!doc.is_null()) {
    append(doc);
  }
  return out;
}

#include "server/ban_json.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace {

// The file's number as a timestamp: the nearest one a ban can hold (a
// fraction cut off; negatives and NaN become 0, which keeps the ban rather
// than letting it lapse; a boolean 0 or 1). `exact` tells whether that is
// the file's value (a boolean is no time, whatever it is read as).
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
      exact = false;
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

// The kind of a value as messages say it: "a string", "an array", "null".
std::string kind(const nlohmann::json& j) {
  const std::string name = j.type_name();
  if (j.is_null()) return name;
  return (j.is_array() || j.is_object() ? "an " : "a ") + name;
}

// What is wrong with one element of the ban file, or "" when it can be read:
// an object whose text fields are strings and whose timestamp is a number or
// a boolean (other keys, and "meta" of another kind, are left out).
std::string banShapeProblem(const nlohmann::json& element) {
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

// The "%HH" of a byte the file cannot hold as it is.
std::array<char, 3> percentEscape(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kEscape, kHex[c >> 4], kHex[c & 0xF]};
}

// Walks `text` as textToFile writes it: `kept(run)` for each run of bytes
// that stay as they are, `escaped(byte)` for each byte written as "%HH".
template <class Kept, class Escaped>
void walkFileForm(std::string_view text, const Kept& kept, const Escaped& escaped) {
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = text[i] == kEscape ? 0 : utf8SequenceLength(text, i);
    if (len > 0) {
      i += len;
      continue;
    }
    kept(text.substr(run, i - run));
    escaped(static_cast<unsigned char>(text[i]));
    run = ++i;
  }
  kept(text.substr(run));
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

// A key of the file as messages show it: quoted, with JSON's escapes, so
// that one holding quotes or line breaks still reads as one key.
std::string shownKey(const std::string& fileKey) { return nlohmann::json(fileKey).dump(); }

// The keys a ban object may hold, as messages list them.
std::string banKeys() {
  std::string keys;
  for (const auto& field : kBanTextFields) keys += std::string(field.name) + ", ";
  return keys + "timestamp, meta";
}

bool isTextField(const std::string& key) {
  return std::any_of(std::begin(kBanTextFields), std::end(kBanTextFields),
                     [&key](const BanTextField& field) { return key == field.name; });
}

// What a timestamp read from the file means, where that is not plain.
std::string timestampMeaning(uint32_t t) {
  constexpr uint32_t kSecondsOf1970 = 365 * 24 * 60 * 60;
  if (t == 0) return ", which makes the ban permanent";
  if (t < kSecondsOf1970) return ", a time in 1970: the ban has ended";
  return "";
}

// Names, for one ban, what it cannot keep as written. Only the first few
// are worded: a file may hold a note in every ban.
struct Unkept {
  std::string where;  // "ban N: "
  BanFileContents& out;
  void add(const std::string& what) const {
    if (out.unkept.size() < kUnkeptNamedAtMost) out.unkept.push_back(where + what);
    else ++out.unkeptMore;
  }
  // Left out.
  void notRead(const std::string& what) const { add(what + "; it is not read"); }
  // Kept as the nearest value the ban can hold.
  void readAs(const std::string& why, const std::string& nearest) const { add(why + "; it is read as " + nearest); }
};

// The meta values of one ban, read into `ban`.
void metaFromJson(const nlohmann::json& meta, Ban& ban, const Unkept& unkept) {
  if (!meta.is_object()) {
    unkept.notRead("the meta is " + kind(meta) + ", not an object of meta values");
    return;
  }
  auto keepable = [](const nlohmann::json& value) {
    return value.is_string() || value.is_boolean() || value.is_number();
  };
  std::map<std::string, const std::string*> firstKeys;  // decoded key -> the file's key that holds it
  for (const auto& [fileKey, value] : meta.items()) {
    if (!keepable(value)) {
      unkept.notRead("the meta value " + shownKey(fileKey) + " is " + kind(value) +
                     ", which a ban cannot keep (texts, numbers and booleans)");
      continue;
    }
    BanMetaValue v;
    bool exact = true;
    std::string why;
    nlohmann::json nearest;
    switch (value.type()) {
      case nlohmann::json::value_t::string:
        v = textFromFile(value.get<std::string>());
        break;
      case nlohmann::json::value_t::boolean:
        v = value.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned: {
        const int32_t i = metaIntegerFromJson(value, exact);
        v = i;
        if (!exact) {
          why = metaIntegerUnkept(fileKey, value.dump());
          nearest = i;
        }
        break;
      }
      default: {
        const float f = metaFloatFromJson(value.get<double>(), exact);
        v = f;
        if (!exact) {
          why = metaFloatUnkept(fileKey, value.dump());
          nearest = static_cast<double>(f);
        }
        break;
      }
    }
    const std::string key = textFromFile(fileKey);
    if (!ban.meta.emplace(key, std::move(v)).second) {
      // Keys come in the byte order of the keys as written: the first that
      // can be kept holds the value. Found in one pass, however many clash.
      if (firstKeys.empty()) {
        for (const auto& [otherKey, other] : meta.items())
          if (keepable(other)) firstKeys.emplace(textFromFile(otherKey), &otherKey);
      }
      unkept.notRead("the meta value " + shownKey(fileKey) + " is under the same key as " +
                     shownKey(*firstKeys.at(key)) + " once decoded, which a ban keeps once");
      continue;
    }
    if (!exact) unkept.readAs(why, nearest.dump());
  }
}

// Only for elements that passed banShapeProblem. What the ban cannot keep as
// written is named: keys that are not a ban's, meta values of other kinds or
// under a key already read (left out), numbers out of its range (read as the
// nearest it can hold).
Ban banFromJson(const nlohmann::json& element, const Unkept& named) {
  Ban ban;
  for (const auto& field : kBanTextFields) ban.*field.member = textFromFile(element.value(field.name, std::string()));
  for (const auto& [key, value] : element.items()) {
    if (key == "timestamp") {
      bool exact = true;
      ban.timestamp = timestampFromJson(value, exact);
      if (!exact)
        named.readAs(timestampUnkept(value.dump()), std::to_string(ban.timestamp) + timestampMeaning(ban.timestamp));
    } else if (key == "meta") {
      metaFromJson(value, ban, named);
    } else if (!isTextField(key)) {
      named.notRead("the key " + shownKey(key) + " is not among a ban's keys (" + banKeys() + ")");
    }
  }
  return ban;
}

// Keys written more than once in one object of a ban, or of the list: the
// reader keeps the last, and the earlier ones would vanish at the next save.
struct KeysAgain {
  size_t list = 0;  // further bans under the same key of a list that is an object
  std::map<std::string, size_t> keys, metaKeys;  // a ban's keys, its meta keys: further times each
};

// Reads one JSON value as nlohmann's own reader does (of a key written twice
// in one object, the last value is kept) and counts, by ban, the keys of a
// ban, of its meta or of the list written again. A ban is known by its place
// in a list that is an array (from 0), by its key in one that is an object.
class ListReader {
 public:
  using json = nlohmann::json;
  ListReader(json& root, std::map<std::string, KeysAgain>& again) : root_(root), again_(again) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  // Texts and keys are copied, not taken: the reader's buffer they come in
  // keeps the room of the longest text so far, which a million bans would
  // hold many times over.
  bool string(std::string& v) { return put(v); }
  bool binary(json::binary_t& v) { return put(v); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    auto [it, fresh] = open_.back()->get_ref<json::object_t&>().try_emplace(k);
    if (!fresh) countAgain(it->first);
    slot_ = &it->second;
    key_ = &it->first;
    return true;
  }
  // Throws the exception of its own kind, as nlohmann's reader does.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  template <class V>
  json* place(V&& v) {
    if (open_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *slot_ = json(std::forward<V>(v));  // a key written again gets the last value
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t kind) {
    json* made = place(kind);
    if (open_.size() == 1) {  // a ban
      const json& list = *open_.front();
      ban_ = list.is_array() ? std::to_string(list.size() - 1) : *key_;
    } else if (open_.size() == 2) {
      inMeta_ = open_.back()->is_object() && *key_ == "meta";
    }
    open_.push_back(made);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  void countAgain(const std::string& key) {
    if (open_.size() == 1) {
      // The ban read before under this key is gone, and with it what it held.
      KeysAgain& ban = again_[key];
      const size_t list = ban.list + 1;
      ban = KeysAgain{};
      ban.list = list;
    } else if (open_.size() == 2 && (isTextField(key) || key == "timestamp" || key == "meta")) {
      KeysAgain& ban = again_[ban_];
      ++ban.keys[key];
      if (key == "meta") ban.metaKeys.clear();  // the earlier meta is gone whole
    } else if (open_.size() == 3 && inMeta_) {
      ++again_[ban_].metaKeys[key];
    }
  }

  json& root_;
  std::map<std::string, KeysAgain>& again_;
  std::vector<json*> open_;  // the objects and arrays not yet closed, outermost first
  json* slot_ = nullptr;  // where the value of the last key goes
  const std::string* key_ = nullptr;  // the last key read
  std::string ban_;  // the ban being read, as `again_` knows it
  bool inMeta_ = false;  // whether the object at depth 3 is a ban's meta
};

// Names the keys of one ban written more than once.
void nameKeysAgain(const KeysAgain& again, const std::string& listKey, const Unkept& named) {
  auto times = [](size_t again) { return std::to_string(again + 1) + " times"; };
  if (again.list > 0)
    named.add("the key " + shownKey(listKey) + " of the list is written " + times(again.list) +
              ": only the last ban under it is read");
  for (const auto& [key, n] : again.keys)
    named.add("the key " + shownKey(key) + " is written " + times(n) + ", and a ban keeps one: only the last is read");
  for (const auto& [key, n] : again.metaKeys)
    named.add("the meta key " + shownKey(key) + " is written " + times(n) +
              ", and a ban keeps one: only the last is read");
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

std::string textToFile(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walkFileForm(
      text, [&out](std::string_view run) { out.append(run); },
      [&out](unsigned char c) { out.append(percentEscape(c).data(), 3); });
  return out;
}

namespace {

// `run` (valid UTF-8) with JSON's escapes, as the JSON library writes them:
// the short ones where there is one, other bytes below 0x20 as \u00xx.
void putJsonEscaped(std::string_view run, BanTextOut& out) {
  size_t from = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(run.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.put(std::string_view(escape, sizeof escape));
      }
    }
  }
  out.put(run.substr(from));
}

// A text of a ban as a JSON string of the file.
void putFileString(std::string_view text, BanTextOut& out) {
  out.put("\"");
  walkFileForm(
      text, [&out](std::string_view run) { putJsonEscaped(run, out); },
      [&out](unsigned char c) { out.put(std::string_view(percentEscape(c).data(), 3)); });
  out.put("\"");
}

template <class Integer>
void putInteger(Integer value, BanTextOut& out) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// A meta float as the file has always had it: as a double, in the JSON
// library's own shortest form (its formatter, so that files stay byte for
// byte as they were); NaN and the infinities, which JSON lacks, as null.
void putFloat(float value, BanTextOut& out) {
  const double wide = value;
  if (!std::isfinite(wide)) {
    out.put("null");
    return;
  }
  char digits[64];
  const char* end = nlohmann::detail::to_chars(std::begin(digits), std::end(digits), wide);
  out.put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void putMetaValue(const BanMetaValue& value, BanTextOut& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) putFileString(v, out);
        else if constexpr (std::is_same_v<T, bool>) out.put(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, float>) putFloat(v, out);
        else putInteger(v, out);
      },
      value);
}

// Whether textToFile leaves `text` as it is.
bool keptAsItIs(std::string_view text) {
  bool kept = true;
  walkFileForm(text, [](std::string_view) {}, [&kept](unsigned char) { kept = false; });
  return kept;
}

// A ban's meta as an object of the file, its keys in the byte order of
// their file form (which the map's order is, unless a key is escaped).
void putMeta(const std::map<std::string, BanMetaValue>& meta, BanTextOut& out) {
  using Entry = std::pair<const std::string, BanMetaValue>;
  bool first = true;
  auto put = [&out, &first](const Entry& entry) {
    out.put(first ? "{\n            " : ",\n            ");
    first = false;
    putFileString(entry.first, out);
    out.put(": ");
    putMetaValue(entry.second, out);
  };
  if (std::all_of(meta.begin(), meta.end(), [](const Entry& entry) { return keptAsItIs(entry.first); })) {
    for (const Entry& entry : meta) put(entry);
  } else {
    std::vector<std::pair<std::string, const Entry*>> byFileKey;
    byFileKey.reserve(meta.size());
    for (const Entry& entry : meta) byFileKey.emplace_back(textToFile(entry.first), &entry);
    std::sort(byFileKey.begin(), byFileKey.end());
    for (const auto& [fileKey, entry] : byFileKey) put(*entry);
  }
  out.put("\n        }");
}

}  // namespace

void putBanText(const Ban& ban, BanTextOut& out) {
  bool first = true;
  auto key = [&out, &first](std::string_view name) {
    out.put(first ? "    {\n        \"" : ",\n        \"");
    first = false;
    out.put(name);
    out.put("\": ");
  };
  auto text = [&key, &out](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    key(name);
    putFileString(value, out);
  };
  // The keys in byte order, as the file has always had them; empty texts,
  // a permanent ban's end and an empty meta are left out.
  text("ip", ban.ip);
  text("mac", ban.mac);
  if (!ban.meta.empty()) {
    key("meta");
    putMeta(ban.meta, out);
  }
  text("name", ban.name);
  text("reason", ban.reason);
  text("serial", ban.serial);
  if (ban.timestamp != 0) {
    key("timestamp");
    putInteger(ban.timestamp, out);
  }
  text("uid", ban.uid);
  out.put(first ? "    {}" : "\n    }");
}

BanFileContents parseBanFile(const std::string& text) {
  BanFileContents out;
  std::istringstream in(text);
  nlohmann::json doc;
  std::map<std::string, KeysAgain> again;
  try {
    // One value is read: the list. What follows it is looked at below.
    ListReader reader(doc, again);
    nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, false);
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
  auto append = [&](const nlohmann::json& element, const std::string& listKey) {
    ++position;
    const std::string problem = banShapeProblem(element);
    if (!problem.empty()) {
      out.status = BanFileContents::kWrongShape;
      out.fault = "ban " + std::to_string(position) + problem;
      return false;
    }
    const Unkept named{"ban " + std::to_string(position) + ": ", out};
    // A list written as an object is read in the order of its labels; the
    // next save writes an array, without them.
    if (doc.is_object())
      named.add("the list is written as an object, whose labels a ban cannot keep: the label " + shownKey(listKey) +
                " is not read");
    // The reader knows a ban by the key the list gives it: its place in an
    // array, its key in an object.
    if (auto it = again.find(listKey); it != again.end()) nameKeysAgain(it->second, listKey, named);
    out.bans.push_back(banFromJson(element, named));
    return true;
  };
  if (doc.is_array() || doc.is_object()) {
    for (const auto& [key, element] : doc.items()) {
      if (!append(element, key)) break;
    }
  } else if (!doc.is_null()) {
    append(doc, "");
  }
  return out;
}

/*
 * Reads config.xml into the ServerConfig fields and ends start-up on the first bad value. load
 * opens the document through openServerDocument, then calls the section readers in a fixed order;
 * each reader sets its own defaults before looking at its section. It then walks every child of
 * <server> in document order, passing content entries to their readers and rejecting unknown
 * names. Each fault logs its message with the file and line, then calls failIn, which throws
 * StartupFailure. Numbers go through parseInt, which clamps instead of wrapping; the attribute
 * helpers share requireAttribute and failOnValue.
 */
#include "server/server_config.h"

#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "server/startup_failure.h"
#include "world/xml_file.h"

namespace {
// The sections load reads by name before its element walk. The walk skips these names, so a second
// copy of a section is never an unknown element but is silently ignored, since FirstChildElement
// only finds the first.
constexpr const char* kSections[] = {"config",       "master",     "debug",    "tickrate-limit",
                                     "modification", "downloader", "streamer", "synchronization"};

bool isSection(const char* name) {
  for (const char* s : kSections)
    if (std::strcmp(s, name) == 0) return true;
  return false;
}

// Only `value` is lower-cased, so `word` must be given in lower case. This is a prefix test: for
// example "YESS" matches "yes" and "10" matches "1".
bool startsWithNoCase(const char* value, const char* word) {
  // A `value` shorter than `word` reaches its terminating zero first and fails here, before
  // reading past its end.
  for (; *word; ++word, ++value) {
    if (*value == '\0') return false;
    char a = *value, b = *word;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}
}  // namespace

// Because of the prefix match, "none" reads as false (it begins with "no") and "1abc" reads as
// true. When the value is neither, `out` is left untouched.
bool parseAttributeBool(const char* value, bool& out) {
  if (!value) return false;
  if (startsWithNoCase(value, "true") || startsWithNoCase(value, "yes") || startsWithNoCase(value, "1")) {
    out = true;
    return true;
  }
  if (startsWithNoCase(value, "false") || startsWithNoCase(value, "no") || startsWithNoCase(value, "0")) {
    out = false;
    return true;
  }
  return false;
}

// Case-sensitive, unlike the attribute form: "TRUE" or "Yes" is not a true word here.
bool isElementTrueWord(const char* text) {
  return text && (std::strcmp(text, "1") == 0 || std::strcmp(text, "yes") == 0 || std::strcmp(text, "true") == 0);
}

ServerConfig::ServerConfig() : ServerConfig(g_logger) {}
ServerConfig::ServerConfig(Logger& log) : log_(&log) {}

void ServerConfig::failIn(const std::string& path) { throw StartupFailure("error in " + path); }

std::string ServerConfig::formatParseLocation(const std::string& path, const TiXmlDocument& doc) {
  // Row 0: the parser never began (the file could not be opened).
  if (!doc.Error() || doc.ErrorRow() <= 0) return "";
  return " (File: " + path + " Line: " + std::to_string(doc.ErrorRow()) + " Column: " + std::to_string(doc.ErrorCol()) +
         ")";
}

// Gives the element's row only; the column is not reported.
std::string ServerConfig::formatNodeLocation(const std::string& path, const TiXmlElement& element) {
  return "(File: " + path + " Line: " + std::to_string(element.Row()) + ")";
}

bool ServerConfig::parseInt(const char* text, int32_t& out) {
  out = 0;
  if (!text) return false;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // A sign with no digit after it, as in "-x", fails here with out still 0.
  if (*text < '0' || *text > '9') return false;
  // Accumulated in 64 bits and stopped at the 32-bit limits, so that a number
  // too large for the setting reads as too large instead of wrapping.
  int64_t value = 0;
  // One past INT32_MAX, so "-2147483648" negates to exactly INT32_MIN. For "99999999999" the
  // running value stops at 2147483648, and the clamp then gives 2147483647.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  for (; *text >= '0' && *text <= '9'; ++text) value = std::min<int64_t>(value * 10 + (*text - '0'), kLimit);
  if (negative) value = -value;
  out = static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
  return true;
}

// parseInt's own result is not used: a text with no digits leaves out = 0 and is judged as 0. For
// example "abc" passes a range of 0..15000.
bool ServerConfig::parseIntInRange(const char* text, int32_t& out, int32_t low, int32_t high) {
  if (!text) return false;
  parseInt(text, out);
  return low <= out && out <= high;
}

const char* ServerConfig::requireAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                                           const std::string& missing, const std::string& syntax) const {
  const char* value = element.Attribute(name);
  if (!value) {
    log_->error(missing);
    log_->print("Missing syntax: ", syntax, " ", formatNodeLocation(path, element));
    // failIn never returns, so callers always get a non-null value.
    failIn(path);
  }
  return value;
}

void ServerConfig::failOnValue(const TiXmlElement& element, const char* name, const char* value, const char* kind,
                               const std::string& path) const {
  // Two lines: the error naming the attribute and the wanted kind, then the node as written with
  // its location.
  log_->error(element.ValueStr(), ": '", name, "' value isn't ", kind, "!");
  log_->print("Node: <", element.ValueStr(), " ... ", name, "=\"", value, "\" /> ", formatNodeLocation(path, element));
  failIn(path);
}

int32_t ServerConfig::requireIntAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                                          const std::string& missing, const std::string& syntax) const {
  const char* text = requireAttribute(element, name, path, missing, syntax);
  int32_t value = 0;
  if (!parseInt(text, value)) failOnValue(element, name, text, "a number", path);
  return value;
}

bool ServerConfig::requireBoolAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                                        const std::string& missing, const std::string& syntax) const {
  const char* text = requireAttribute(element, name, path, missing, syntax);
  bool value = false;
  if (!parseAttributeBool(text, value)) failOnValue(element, name, text, "true or false", path);
  return value;
}

// The limit applies to the raw text, before doubled backslashes are merged. The stored form is
// unescaped and upper-cased: for example a name written as newworld\\newworld.zen becomes
// NEWWORLD\NEWWORLD.ZEN.
bool ServerConfig::setWorld(const std::string& text) {
  if (text.size() > kMaxWorld) return false;
  std::string w = text;
  replaceAll(w, "\\\\", "\\");
  toUpper(w);
  world = std::move(w);
  return true;
}

bool ServerConfig::setDescription(const std::string& text) {
  if (text.size() > kMaxDescription) return false;
  description = text;
  return true;
}

// Three faults, in this order: the file cannot be loaded or parsed, there is no <server> root, or
// the root has no child element. `doc` must outlive the returned root, which points into it.
const TiXmlElement& ServerConfig::openServerDocument(TiXmlDocument& doc, const std::string& path) const {
  std::string error;
  if (!loadXmlFile(doc, path, error)) {
    log_->error("Cannot load ", path, ". Error: ", error, formatParseLocation(path, doc));
    failIn(path);
  }
  const TiXmlElement* root = doc.FirstChildElement("server");
  if (!root) {
    log_->error("Root element didn't exist!");
    log_->print("Missing syntax: <server>...</server>");
    failIn(path);
  }
  if (!root->FirstChildElement()) {
    log_->error("No element was found in ", path, "!");
    failIn(path);
  }
  return *root;
}

void ServerConfig::load(const std::string& fileName) {
  TiXmlDocument doc;
  // The root points into `doc`, so it stays valid only while this function runs.
  const TiXmlElement* root = &openServerDocument(doc, fileName);

  // Sections are read even when absent, so their defaults are set before any content entry is
  // parsed. config and master are required, so a missing one ends start-up here.
  readConfig(root->FirstChildElement("config"), fileName);
  readMaster(root->FirstChildElement("master"), fileName);
  readDebug(root->FirstChildElement("debug"), fileName);
  readTickRate(root->FirstChildElement("tickrate-limit"));
  readModification(root->FirstChildElement("modification"));
  readDownloader(root->FirstChildElement("downloader"), fileName);
  readStreamer(root->FirstChildElement("streamer"), fileName);
  readSynchronization(root->FirstChildElement("synchronization"), fileName);

  // Content entries are handled in document order, so the later of two <world> or <description>
  // elements wins.
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const char* name = e->Value();
    if (isSection(name)) continue;
    std::string n = name;
    if (n == "world") readWorld(*e, fileName);
    else if (n == "description") readDescription(*e, fileName);
    else if (n == "version") readVersion(*e, fileName);
    else if (n == "script") parseScript(*e, fileName);
    else if (n == "import") parseImport(*e, fileName);
    else if (n == "module") parseModule(*e, fileName);
    else if (n == "resource") parseResource(*e, fileName);
    else if (n == "mds") parseMDS(*e, fileName);
    else if (n == "faceani") parseFaceAni(*e, fileName);
    else if (n == "data") parseData(*e, fileName);
    else if (n == "wayfile") parseWayfile(*e, fileName);
    else {
      // Any name that is neither a section nor a known entry stops start-up, which catches
      // misspelt tags.
      log_->error("Unknown element '", n, "'! ", formatNodeLocation(fileName, *e));
      failIn(fileName);
    }
  }
}

// The fields are assigned only after every attribute has passed its check, so a failure leaves the
// previous values in place.
void ServerConfig::readConfig(const TiXmlElement* e, const std::string& path) {
  if (!e) {
    log_->error("config: Missing node <config public=true host_name=\"Host name\" max_slots=32 port=28970 />");
    failIn(path);
  }
  const std::string loc = formatNodeLocation(path, *e);
  const bool pub =
      requireBoolAttribute(*e, "public", path, "config: 'public' value isn't set!", "<config ... public=value />");
  const char* host = requireAttribute(*e, "host_name", path, "config: 'host_name' isn't set!",
                                      "<config ... hostName=\"your_hostname\" />");
  // The length is counted in bytes by strlen, so multibyte characters count more than once.
  if (std::strlen(host) > kMaxHostName) {
    log_->error("config: 'host_name' is longer than 32 chars!");
    log_->print("Node: <config ... hostName=\"", host, "\" /> ", loc);
    failIn(path);
  }
  const int32_t portValue =
      requireIntAttribute(*e, "port", path, "config: 'port' value isn't set!", "<config ... port=value />");
  const int32_t slotsValue = requireIntAttribute(*e, "max_slots", path, "config: 'max_slots' value isn't set!",
                                                 "<config ... max_slots=value />");
  isPublic = pub;
  hostName = host;
  // Taken as unsigned, so negative values land at the top of the range;
  // numbers beyond 32 bits were read as the largest or smallest value.
  auto p = static_cast<uint32_t>(portValue);
  // The port is clamped to 1024..65535. For example 80 becomes 1024, and -1 reads as 4294967295
  // and becomes 65535.
  port = static_cast<uint16_t>(p < 1024 ? 1024 : (p > 65535 ? 65535 : p));
  auto s = static_cast<uint32_t>(slotsValue);
  // Slots are clamped to 1..512. For example 0 becomes 1, and -5 wraps to a huge unsigned value
  // and becomes 512.
  maxSlots = static_cast<uint16_t>(s == 0 ? 1 : (s > 512 ? 512 : s));
}

void ServerConfig::readMaster(const TiXmlElement* e, const std::string& path) {
  if (!e) {
    log_->error("config: Missing node <master url=\"https://master.example.net\" />");
    failIn(path);
  }
  masterUrl = requireAttribute(*e, "url", path, "master: 'url' value isn't set!", "<master ... url=value />");
  if (!masterUrl.empty() && masterUrl.back() == '/') masterUrl.pop_back();
}

void ServerConfig::readDebug(const TiXmlElement* e, const std::string& path) {
  // Reset first, so an absent section or a missing chcp attribute leaves the code page unset at
  // -1.
  codePage = -1;
  if (!e) {
    debug = false;
    return;
  }
  debug = isElementTrueWord(e->GetText());
  const char* chcp = e->Attribute("chcp");
  if (!chcp) return;
  try {
    // stoi accepts trailing text ("1252x" reads as 1252). Text with no number, or one beyond int,
    // throws; the catch turns it into -1, which then fails the range check below.
    codePage = std::stoi(chcp);
  } catch (const std::exception&) {
    codePage = -1;
  }
  if (codePage < 1250 || codePage > 1258) {
    log_->error("debug: 'chcp' is invalid! Valid values range: '1250', ..., '1258'");
    log_->print("Node: <debug ... chcp=\"", codePage, "\" /> ", formatNodeLocation(path, *e));
    failIn(path);
  }
}

// Values outside 10..32767, and text with no digits, silently keep 60 with no message.
void ServerConfig::readTickRate(const TiXmlElement* e) {
  tickRate = 60;
  if (!e || !e->GetText()) return;
  int32_t v = 0;
  parseInt(e->GetText(), v);
  if (v >= 10 && v <= 32767) tickRate = v;
}

void ServerConfig::readModification(const TiXmlElement* e) {
  // ikarus is true only when the <modification> section has an <ikarus> child whose text is an
  // exact true word.
  const TiXmlElement* ik = e ? e->FirstChildElement("ikarus") : nullptr;
  ikarus = ik && isElementTrueWord(ik->GetText());
}

void ServerConfig::readDownloader(const TiXmlElement* e, const std::string& path) {
  // Defaults apply whenever the section is absent. The URL and group, however, are not reset here.
  rateLimit = 30;
  fileMaxChunk = 0;
  compress = true;
  if (!e) return;

  if (const TiXmlElement* c = e->FirstChildElement("rate-limit")) {
    int32_t v = 0;
    parseInt(c->GetText(), v);
    // Only 0 is rejected, which includes text with no digits; a negative rate limit is accepted as
    // written.
    if (v == 0) {
      log_->error("downloader: 'rate-limit' value is incorrect! ", formatNodeLocation(path, *c));
      failIn(path);
    }
    rateLimit = v;
  }
  if (const TiXmlElement* c = e->FirstChildElement("file-max-chunk")) {
    int32_t v = 0;
    parseInt(c->GetText(), v);
    // A negative size would become a chunk of about 4 GiB per read.
    if (v <= 0) {
      log_->error("downloader: 'file-max-chunk' value is incorrect! ", formatNodeLocation(path, *c));
      failIn(path);
    }
    fileMaxChunk = static_cast<uint32_t>(v);
  }
  // Unlike the attribute words these are exact and case-sensitive, and an empty <compress/> is
  // rejected.
  if (const TiXmlElement* c = e->FirstChildElement("compress")) {
    const char* t = c->GetText();
    std::string v = t ? t : "";
    if (t && (v == "1" || v == "yes" || v == "true")) {
      compress = true;
    } else if (t && (v == "0" || v == "no" || v == "false")) {
      compress = false;
    } else {
      log_->error("downloader: 'compress' value is incorrect! ", formatNodeLocation(path, *c));
      failIn(path);
    }
  }
  // When absent, the URL and group keep whatever value the field already held.
  readDownloaderText(e, "url", 3, 128, downloaderUrl, path);
  readDownloaderText(e, "group", 1, 64, downloaderGroup, path);
}

void ServerConfig::readDownloaderText(const TiXmlElement* e, const char* key, size_t minLen, size_t maxLen,
                                      std::string& out, const std::string& path) {
  const TiXmlElement* c = e->FirstChildElement(key);
  if (!c) return;
  // An element with no text, such as <url/>, gives null here and is reported as empty.
  const char* t = c->GetText();
  if (!t) {
    log_->error("downloader: '", key, "' value is empty! ", formatNodeLocation(path, *c));
    failIn(path);
  }
  size_t len = std::strlen(t);
  if (len < minLen || len > maxLen) {
    log_->error("downloader: '", key, "' lenght isn't in range [", minLen, ", ", maxLen, "]! ",
                formatNodeLocation(path, *c));
    failIn(path);
  }
  out = t;
}

// Without the section, StreamerSettings keeps its defaults. With it, <radius> and <height> are
// both required, while <intervals> and each of its children are optional.
void ServerConfig::readStreamer(const TiXmlElement* e, const std::string& path) {
  if (!e) return;
  int32_t v = 0;
  const TiXmlElement* radius = e->FirstChildElement("radius");
  if (!radius) {
    log_->error("streamer: Missing node <radius>...</radius>");
    failIn(path);
  }
  if (!parseIntInRange(radius->GetText(), v, 0, 15000)) {
    log_->error("streamer: 'radius' value is incorrect! ", formatNodeLocation(path, *radius));
    failIn(path);
  }
  // The cast to uint32_t cannot wrap, because the range check above allows only 0..15000.
  streamer.radius = static_cast<uint32_t>(v);
  const TiXmlElement* height = e->FirstChildElement("height");
  if (!height) {
    log_->error("streamer: Missing node <height>...</height>");
    failIn(path);
  }
  if (!parseIntInRange(height->GetText(), v, 0, 15000)) {
    log_->error("streamer: 'height' value is incorrect! ", formatNodeLocation(path, *height));
    failIn(path);
  }
  streamer.height = static_cast<uint32_t>(v);
  if (const TiXmlElement* intervals = e->FirstChildElement("intervals")) {
    if (const TiXmlElement* c = intervals->FirstChildElement("refresh")) {
      if (!parseIntInRange(c->GetText(), v, 500, 10000)) {
        log_->error("intervals: 'refresh' value is incorrect! ", formatNodeLocation(path, *c));
        failIn(path);
      }
      streamer.refreshInterval = static_cast<uint32_t>(v);
    }
    if (const TiXmlElement* c = intervals->FirstChildElement("info")) {
      if (!parseIntInRange(c->GetText(), v, 500, 60000)) {
        log_->error("intervals: 'info' value is incorrect! ", formatNodeLocation(path, *c));
        failIn(path);
      }
      streamer.infoInterval = static_cast<uint32_t>(v);
    }
  }
}

void ServerConfig::readSynchronization(const TiXmlElement* e, const std::string& path) {
  if (!e) return;
  int32_t v = 0;
  if (const TiXmlElement* c = e->FirstChildElement("broadcast-zone-distance")) {
    if (!parseIntInRange(c->GetText(), v, 500, 15000)) {
      log_->error("synchronization: 'broadcast-zone-distance' value is incorrect! ", formatNodeLocation(path, *c));
      failIn(path);
    }
    synchronization.broadcastZoneDistance = static_cast<uint32_t>(v);
  }
  const TiXmlElement* intervals = e->FirstChildElement("intervals");
  if (!intervals) return;
  // Each row points at the field it fills. The highest limit, 1500, fits the uint16_t fields, so
  // the cast below cannot wrap.
  struct Interval {
    const char* name;
    int32_t low, high;
    uint16_t* field;
  } table[] = {{"player", 30, 1000, &synchronization.playerInterval},
               {"npc", 30, 1000, &synchronization.npcInterval},
               {"camera", 30, 1000, &synchronization.cameraInterval},
               {"wear", 100, 1500, &synchronization.wearInterval}};
  for (const Interval& row : table) {
    const TiXmlElement* c = intervals->FirstChildElement(row.name);
    // An absent interval keeps the default set in SyncSettings.
    if (!c) continue;
    if (!parseIntInRange(c->GetText(), v, row.low, row.high)) {
      log_->error("intervals: '", row.name, "' value is incorrect! ", formatNodeLocation(path, *c));
      failIn(path);
    }
    *row.field = static_cast<uint16_t>(v);
  }
}

void ServerConfig::readWorld(const TiXmlElement& e, const std::string& path) {
  const char* name = e.Attribute("name");
  // A <world> element without a name attribute is ignored and is not an error.
  if (!name) return;
  if (!setWorld(name)) {
    log_->error("world: 'name' is longer than 32 chars!");
    log_->print("Node: <world ... name=\"", name, "\" /> ", formatNodeLocation(path, e));
    failIn(path);
  }
}

void ServerConfig::readDescription(const TiXmlElement& e, const std::string& path) {
  const char* text = e.GetText();
  // An empty <description/> is ignored and leaves any earlier description in place.
  if (!text) return;
  if (!setDescription(text)) {
    log_->error("description: is longer than ", static_cast<int32_t>(kMaxDescription), " chars!");
    log_->print("Node: <description>...</description> ", formatNodeLocation(path, e));
    failIn(path);
  }
}

void ServerConfig::readVersion(const TiXmlElement& e, const std::string& path) {
  const int32_t build =
      requireIntAttribute(e, "build", path, "version: 'build' value isn't set!", "<version build=value />");
  // Casting to unsigned sends negative builds above 255. A build is kept only if it lies in 0..255
  // and exceeds the current minimum, so with several <version> elements the largest wins. For
  // example 300 or -1 is ignored.
  auto b = static_cast<uint32_t>(build);
  if (b < 256 && b > minimalBuild) minimalBuild = static_cast<uint8_t>(b);
}

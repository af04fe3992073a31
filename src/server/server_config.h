#pragma once
// The server's settings, read once at start-up from config.xml. Every error
// is logged with its section, key, file and line, then a StartupFailure is
// thrown.
#include <cstdint>
#include <string>
#include <vector>

#include "world/streamer_settings.h"

class Logger;
class TiXmlDocument;
class TiXmlElement;

struct SyncSettings {
  uint32_t broadcastZoneDistance = 1250;  // cm
  uint16_t playerInterval = 100;          // ms
  uint16_t npcInterval = 400;             // ms
  uint16_t cameraInterval = 500;          // ms
  uint16_t wearInterval = 300;            // ms
};

class ServerConfig {
public:
  static constexpr size_t kMaxHostName = 32;
  static constexpr size_t kMaxWorld = 32;
  static constexpr size_t kMaxDescription = 400;

  bool isPublic = false;
  std::vector<std::string> resources;
  std::string masterUrl;
  std::string hostName;
  std::string description;
  std::string world;
  uint16_t port = 0;
  uint16_t maxSlots = 0;
  uint32_t fileMaxChunk = 0;  // bytes; read and checked, but files are sent whole
  int32_t rateLimit = 30;
  bool compress = true;
  std::string downloaderUrl;
  std::string downloaderGroup;
  SyncSettings synchronization;
  StreamerSettings streamer;
  uint8_t minimalBuild = 0;
  int32_t tickRate = 60;
  bool debug = false;
  int32_t codePage = -1;
  bool ikarus = false;

  // Messages go to the process logger unless another one is given (tests).
  ServerConfig();
  explicit ServerConfig(Logger& log);

  // Reads `fileName` and everything it imports; throws StartupFailure after
  // an error.
  void load(const std::string& fileName);

  // At most 32 characters: doubled backslashes become one, upper-cased.
  bool setWorld(const std::string& text);
  // At most 400 characters.
  bool setDescription(const std::string& text);

  // Loads the document at `path` and returns its <server> root, which has at
  // least one child element; otherwise logs why and throws StartupFailure. Used for
  // config.xml and for every imported document.
  const TiXmlElement& openServerDocument(TiXmlDocument& doc, const std::string& path) const;

  // Ends start-up over a fault in the document at `path` (or in the file one
  // of its entries names), once the fault's own lines have been printed.
  [[noreturn]] static void failIn(const std::string& path);

  // " (File: <path> Line: <n> Column: <n>)" where the parser stopped in the
  // document at `path` after a syntax error, else "".
  static std::string formatParseLocation(const std::string& path, const TiXmlDocument& doc);
  // "(File: <path> Line: <n>)" for an element of the document at `path`.
  static std::string formatNodeLocation(const std::string& path, const TiXmlElement& element);
  // A decimal number at the start of `text` as atoi and the XML library read
  // it (leading blanks and a sign allowed, trailing text ignored), except that
  // a number beyond 32 bits becomes the largest or smallest 32-bit value
  // instead of wrapping. False (out = 0) when `text` is null or has no digits.
  static bool parseInt(const char* text, int32_t& out);
  // False when `text` is null; otherwise stores parseInt(text) and tells
  // whether it lies in [low, high].
  static bool parseIntInRange(const char* text, int32_t& out, int32_t low, int32_t high);

  // A required attribute of `element` in the document at `path`. Absent: the
  // error line `missing` and the plain line "Missing syntax: " + `syntax` +
  // the location end start-up. The typed forms also end it, with a line
  // saying so, when the attribute is there but its value is not a number
  // (parseInt) or not an attribute boolean (parseAttributeBool).
  const char* requireAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                               const std::string& missing, const std::string& syntax) const;
  int32_t requireIntAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                              const std::string& missing, const std::string& syntax) const;
  bool requireBoolAttribute(const TiXmlElement& element, const char* name, const std::string& path,
                            const std::string& missing, const std::string& syntax) const;

  // Content entries, one reader per element, each given the element and the
  // path of the document holding it (defined in config_content.cpp).
  void parseImport(const TiXmlElement& element, const std::string& documentPath);
  void parseResource(const TiXmlElement& element, const std::string& documentPath);
  void parseScript(const TiXmlElement& element, const std::string& documentPath);
  void parseModule(const TiXmlElement& element, const std::string& documentPath);
  void parseData(const TiXmlElement& element, const std::string& documentPath);
  void parseMDS(const TiXmlElement& element, const std::string& documentPath);
  void parseFaceAni(const TiXmlElement& element, const std::string& documentPath);
  void parseWayfile(const TiXmlElement& element, const std::string& documentPath);

  // The logger every configuration message goes to.
  Logger& logger() const { return *log_; }

private:
  void readConfig(const TiXmlElement* e, const std::string& path);
  void readMaster(const TiXmlElement* e, const std::string& path);
  void readDebug(const TiXmlElement* e, const std::string& path);
  void readTickRate(const TiXmlElement* e);
  void readModification(const TiXmlElement* e);
  void readDownloader(const TiXmlElement* e, const std::string& path);
  // <url> and <group>: a text of minLen..maxLen characters.
  void readDownloaderText(const TiXmlElement* e, const char* key, size_t minLen, size_t maxLen, std::string& out,
                          const std::string& path);
  void readStreamer(const TiXmlElement* e, const std::string& path);
  void readSynchronization(const TiXmlElement* e, const std::string& path);
  void readWorld(const TiXmlElement& e, const std::string& path);
  void readDescription(const TiXmlElement& e, const std::string& path);
  void readVersion(const TiXmlElement& e, const std::string& path);
  // Ends start-up over an attribute that is there with a value of the wrong
  // kind (`kind`: "a number", ...).
  [[noreturn]] void failOnValue(const TiXmlElement& element, const char* name, const char* value, const char* kind,
                                const std::string& path) const;

  Logger* log_;
};

// Boolean words of the configuration.
// Attribute: begins with true/yes/1 (true) or false/no/0 (false), any case;
// returns false when the value is neither.
bool parseAttributeBool(const char* value, bool& out);
// Element text: exactly "1", "yes" or "true".
bool isElementTrueWord(const char* text);

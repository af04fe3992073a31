#pragma once
// Face-animation names with their face layers, and the one-byte ids clients
// use for them.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "world/name_registry.h"

class Logger;
class TiXmlDocument;

class FaceAniRegistry : public NameRegistry {
public:
  explicit FaceAniRegistry(Logger* log = nullptr);  // null: the process-wide logger

  // Appends the entries of one list document (<faceani><ani name layer/></faceani>);
  // false after an error line, which ends start-up.
  bool load(const TiXmlDocument& document);

  int32_t layerOf(const std::string& name) const;  // -1 when absent

  // The client document ids/faceani.xml: one <ani name layer/> per id, in id order.
  std::string writeXml() const;

private:
  Logger& log_;
  std::unordered_map<std::string, int32_t> layers_;
};

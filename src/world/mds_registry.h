#pragma once
// Animation-model (overlay) names and the one-byte ids clients use for them.
#include <string>

#include "world/name_registry.h"

class Logger;
class TiXmlDocument;

class MdsRegistry : public NameRegistry {
public:
  explicit MdsRegistry(Logger* log = nullptr);  // null: the process-wide logger

  // Appends the names of one list document (<mds><name>...</name></mds>);
  // false after an error line, which ends start-up.
  bool load(const TiXmlDocument& document);

  // The client document ids/mds.xml: one <name> per id, in id order.
  std::string writeXml() const;

private:
  Logger& log_;
};

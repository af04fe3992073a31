// config.xml on arbitrary text, read into a fresh server object (the content
// entries fill its registries). Every problem ends the load by throwing after
// its message; nothing else may happen (no crash, no hang).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "server/server.h"
#include "server/server_config.h"
#include "world/daedalus_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeScratchFile("config.xml", data, size);
  Server::instance = std::make_unique<Server>(quietLogger());
  Server::instance->scriptHost = std::make_unique<ScriptHost>();
  try {
    Server::instance->config->load("config.xml");
  } catch (...) {
  }
  Server::instance.reset();
  DaedalusRegistry::clear();
  AniTable::clear();
  return 0;
}

// bans.json on arbitrary text. A file that loads must save and load back to
// the same bans. A document of the wrong shape ends start-up by throwing
// StartupFailure after its message, which is the expected outcome here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "server/ban_list.h"
#include "server/startup_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = writeScratchFile("bans.json", data, size);
  BanList list(path, quietLogger());
  try {
    if (!loadBansFile(list)) return 0;
  } catch (const StartupFailure&) {
    return 0;
  }
  saveBansFile(list);
  list.wait();  // the list's thread writes the file
  BanList again(path, quietLogger());
  try {
    if (!loadBansFile(again)) std::abort();
  } catch (...) {
    std::abort();  // what we write, we must be able to read
  }
  if (again.size() != list.size()) std::abort();
  return 0;
}

#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>

#include "foundation/logger.h"

namespace {
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};
}  // namespace

const std::string& scratchDir() {
  // Never destroyed, so the clean-up at exit can still read it.
  static const std::string* dir = [] {
    // Memory-backed when the system has it: the ban list syncs every save.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "harrowmere-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::filesystem::current_path(pattern);
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDir(), ignored);
    });
    return made;
  }();
  return *dir;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

Logger& quietLogger() {
  static NullBuffer buffer;
  static std::ostream sink(&buffer);
  // The file name points into the scratch folder; nothing of value lands there.
  static Logger logger(scratchDir() + "/fuzz.log", sink, false);
  return logger;
}

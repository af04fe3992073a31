// The zip reader on arbitrary archives, with and without a password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string password = (data[0] & 1) ? "0123456789abcdef0123456789abcdef" : "";
  ZipReader reader;
  if (!reader.openBuffer(std::string(reinterpret_cast<const char*>(data + 1), size - 1), password)) return 0;
  std::string out;
  for (size_t i = 0; i < reader.entries().size() && i < 64; ++i) reader.read(i, out);
  return 0;
}

// getTickCount, rgbToHex, hexToRgb, sscanf, the server information functions
// and the hash functions.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/color.h"
#include "platform/clock.h"
#include "script/api_registrations.h"
#include "script/binding.h"
#include "script/registration.h"
#include "script/script_host.h"

namespace {

SQInteger getTickCount(HSQUIRRELVM v) {
  sq_pushinteger(v, static_cast<SQInteger>(platform::nowMs()));
  return 1;
}

SQInteger rgbToHex(HSQUIRRELVM v) {
  unsigned parts[3];
  for (int i = 0; i < 3; ++i) {
    // Each part is read as a 64-bit integer and reinterpreted as unsigned, so negative values also
    // clamp to 255: rgbToHex(-1, 300, 16) gives "ffff10".
    const auto value = static_cast<uint64_t>(sqbind::getInt64Arg(v, 2 + i));
    parts[i] = value > 255 ? 255u : static_cast<unsigned>(value);
  }
  char text[8];
  // The three %02x fields fill exactly 6 characters, plus the terminator, in the 8-byte buffer.
  std::snprintf(text, sizeof text, "%02x%02x%02x", parts[0], parts[1], parts[2]);
  sq_pushstring(v, text, 6);
  return 1;
}

SQInteger hexToRgb(HSQUIRRELVM v) {
  const SQChar* text = nullptr;
  sq_getstring(v, 2, &text);
  const size_t n = std::strlen(text);
  // Texts longer than 8 characters give null. Texts of up to 6 characters read as RRGGBB with
  // alpha 255, and texts of 7 or 8 characters read as RRGGBBAA.
  if (n > 8) {
    sq_pushnull(v);
    return 1;
  }
  // strtoul stops at the first non-hex character and gives 0 when there is none, so "#ff0000"
  // yields all-zero channels (alpha still 255) rather than null. "ff8000" gives r 255, g 128, b 0.
  const auto number = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
  zCOLOR color;
  if (n <= 6) {
    color.r = static_cast<uint8_t>(number >> 16);
    color.g = static_cast<uint8_t>(number >> 8);
    color.b = static_cast<uint8_t>(number);
    color.a = 255;
  } else {
    color.r = static_cast<uint8_t>(number >> 24);
    color.g = static_cast<uint8_t>(number >> 16);
    color.b = static_cast<uint8_t>(number >> 8);
    color.a = static_cast<uint8_t>(number);
  }
  sqbind::pushValueCopy(v, color);
  return 1;
}

// Splits text into exactly `count` tokens at single spaces, the last one
// taking the rest; false when the text runs out first.
bool splitTokens(const std::string& text, size_t count, std::vector<std::string>& tokens) {
  // An empty text or a count of zero fails. A single token takes the whole text, spaces included.
  if (text.empty() || count == 0) return false;
  if (count == 1) {
    tokens.push_back(text);
    return true;
  }
  size_t start = 0;
  while (tokens.size() < count - 1) {
    // Only single spaces separate tokens: "a  b" with a count of 2 gives "a" and " b".
    const size_t space = text.find(' ', start);
    if (space == std::string::npos) return false;
    tokens.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  // The last token takes the remainder, which may be empty: "a " with a count of 2 gives "a" and
  // "".
  tokens.push_back(text.substr(start));
  return true;
}

SQInteger sscanfNative(HSQUIRRELVM v) {
  const SQChar* format = nullptr;
  const SQChar* text = nullptr;
  sq_getstring(v, 2, &format);
  sq_getstring(v, 3, &text);
  const std::string fmt = format;
  std::vector<std::string> tokens;
  // Each format character claims one token, so the format's length sets the token count. An empty
  // format or too few words gives null.
  if (fmt.empty() || !splitTokens(text, fmt.size(), tokens)) {
    sq_pushnull(v);
    return 1;
  }
  sq_newarray(v, 0);
  for (size_t i = 0; i < tokens.size(); ++i) {
    switch (fmt[i]) {
      case 'd': {
        int value = 0;
        // %d parses a leading integer and ignores what follows, so "12abc" gives 12. A token
        // without a leading integer makes the whole result null.
        if (std::sscanf(tokens[i].c_str(), "%d", &value) != 1) {
          // Pops the partial array before pushing null.
          sq_poptop(v);
          sq_pushnull(v);
          return 1;
        }
        sq_pushinteger(v, value);
        sq_arrayappend(v, -2);
        break;
      }
      case 'f': {
        float value = 0;
        if (std::sscanf(tokens[i].c_str(), "%f", &value) != 1) {
          sq_poptop(v);
          sq_pushnull(v);
          return 1;
        }
        sq_pushfloat(v, value);
        sq_arrayappend(v, -2);
        break;
      }
      case 's':
        sq_pushstring(v, tokens[i].data(), static_cast<SQInteger>(tokens[i].size()));
        sq_arrayappend(v, -2);
        break;
      // Any other format character uses up a token but adds nothing, so the array can be shorter
      // than the format.
      default: break;
    }
  }
  return 1;
}

// Returns null when no host exists, and each getter below then answers 0 or an empty string.
const ServerHooks* hooks() {
  ScriptHost* host = ScriptHost::instance();
  return host ? &host->hooks : nullptr;
}

SQInteger getMaxSlots(HSQUIRRELVM v) {
  const ServerHooks* h = hooks();
  sq_pushinteger(v, h && h->maxSlots ? h->maxSlots() : 0);
  return 1;
}

SQInteger getPlayersCount(HSQUIRRELVM v) {
  const ServerHooks* h = hooks();
  sq_pushinteger(v, h && h->playersCount ? h->playersCount() : 0);
  return 1;
}

SQInteger getHostname(HSQUIRRELVM v) {
  const ServerHooks* h = hooks();
  const std::string name = h && h->hostname ? h->hostname() : std::string();
  sq_pushstring(v, name.data(), static_cast<SQInteger>(name.size()));
  return 1;
}

// The digest of the whole string, NUL bytes included, as lowercase hex.
template <const EVP_MD* (*Md)()>
SQInteger digest(HSQUIRRELVM v) {
  const SQChar* text = nullptr;
  SQInteger n = 0;
  sq_getstringandsize(v, 2, &text, &n);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes all n bytes reported by sq_getstringandsize, embedded NULs included. A failed digest
  // becomes a script error.
  if (!EVP_Digest(text, static_cast<size_t>(n), out, &len, Md(), nullptr)) return sq_throwerror(v, "digest failed");
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // Each byte becomes two lowercase hex digits, high nibble first, so a 32-byte SHA-256 digest
  // gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  sq_pushstring(v, hex.data(), static_cast<SQInteger>(hex.size()));
  return 1;
}

}  // namespace

void registerUtilityFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getTickCount", getTickCount, 1, nullptr);
  registerFunction(v, "rgbToHex", rgbToHex, 4, ".nnn");
  registerFunction(v, "hexToRgb", hexToRgb, 2, ".s");
  registerFunction(v, "sscanf", sscanfNative, 3, ".ss");
}

void registerServerInfoFunctions(HSQUIRRELVM v) {
  registerFunction(v, "getMaxSlots", getMaxSlots, 1, nullptr);
  registerFunction(v, "getPlayersCount", getPlayersCount, 1, nullptr);
  registerFunction(v, "getHostname", getHostname, 1, nullptr);
}

void registerHashFunctions(HSQUIRRELVM v) {
  // Each hash takes one string and returns hex twice the digest's byte size: md5 gives 32
  // characters, sha1 40, sha256 64, sha384 96 and sha512 128.
  registerFunction(v, "md5", digest<EVP_md5>, 2, ".s");
  registerFunction(v, "sha1", digest<EVP_sha1>, 2, ".s");
  registerFunction(v, "sha256", digest<EVP_sha256>, 2, ".s");
  registerFunction(v, "sha384", digest<EVP_sha384>, 2, ".s");
  registerFunction(v, "sha512", digest<EVP_sha512>, 2, ".s");
}

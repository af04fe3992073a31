/*
 * Implements the ban comparisons and limits declared in ban.h. Emptiness and matching walk
 * kBanTextFields through member pointers, so all six text fields, reason among them, are treated
 * alike. Expiry is computed in 64 bits and clamped, and the messages and the clock reading are
 * shaped to the 32-bit timestamp.
 */
#include "server/ban.h"

#include <ctime>

bool Ban::isEmpty() const {
  for (const auto& field : kBanTextFields) {
    if (!(this->*field.member).empty()) return false;
  }
  return timestamp == 0 && meta.empty();
}

uint32_t banExpiry(uint32_t nowSeconds, uint64_t minutes) {
  constexpr uint64_t kMax = 0xFFFFFFFFu;
  // Checked first so that minutes * 60 never overflows 64 bits. Above 71582788 minutes the result
  // is 0xFFFFFFFF; for example, 5 minutes from 1000 gives 1300.
  if (minutes > kMax / 60) return static_cast<uint32_t>(kMax);
  uint64_t end = uint64_t{nowSeconds} + minutes * 60;
  return static_cast<uint32_t>(end > kMax ? kMax : end);
}

bool sharesAnyText(const Ban& ban, const Ban& query) {
  for (const auto& field : kBanTextFields) {
    if (!(query.*field.member).empty() && query.*field.member == ban.*field.member) return true;
  }
  return false;
}

bool matchesEqual(const Ban& ban, const Ban& query) {
  for (const auto& field : kBanTextFields) {
    // An empty query field matches anything, so a query with only ip set finds every ban on that
    // address.
    if (!(query.*field.member).empty() && query.*field.member != ban.*field.member) return false;
  }
  if (query.timestamp != 0 && query.timestamp != ban.timestamp) return false;
  for (const auto& [key, value] : query.meta) {
    auto it = ban.meta.find(key);
    if (it == ban.meta.end() || !(it->second == value)) return false;
  }
  return true;
}

std::string timestampUnkept(const std::string& value) {
  return "the timestamp " + value + " is not a time a ban can keep (seconds since 1970 from 0 to 4294967295)";
}

std::string metaIntegerUnkept(const std::string& key, const std::string& value) {
  return "the meta value \"" + key + "\" is " + value +
         ", which a ban cannot keep (integers from -2147483648 to 2147483647)";
}

std::string metaFloatUnkept(const std::string& key, const std::string& value) {
  return "the meta value \"" + key + "\" is " + value +
         ", which a ban cannot keep (numbers of at most 3.4028234663852886e+38 in size)";
}

uint32_t wallClockSeconds() {
  std::time_t t = std::time(nullptr);
  if (t == static_cast<std::time_t>(-1)) return kWallClockError;
  if (t < 0) return 0;
  // Past 2106 the 32-bit field cannot hold the time; saturate.
  if (static_cast<uint64_t>(t) >= kWallClockError) return kWallClockError - 1;
  return static_cast<uint32_t>(t);
}

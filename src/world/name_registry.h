#pragma once
// Upper-cased names numbered by their position in a list that is shuffled anew
// after every list file, so ids change with every start and clients learn them
// only from the document the server sends. Shared by the animation-model and
// face-animation registries.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class NameRegistry {
public:
  static constexpr size_t kMaxNames = 256;  // ids fit one byte on the wire
  static constexpr size_t kMaxNameLength = 32;

  const char* nameAt(int32_t id) const;
  int32_t indexOf(const std::string& name) const;  // -1 when absent
  size_t size() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }

  // For tests: a fixed seed instead of the system's random source.
  void useFixedSeed(uint32_t seed) { fixedSeed_ = seed; }

protected:
  static std::string upper(std::string s);
  bool full() const { return names_.size() >= kMaxNames; }
  void append(std::string upperName) { names_.push_back(std::move(upperName)); }
  // Shuffles the whole list and renumbers; a repeated name gets its first position.
  void assignIds();

private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, int32_t> ids_;
  std::optional<uint32_t> fixedSeed_;
};

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace netkit {

// An IPv4 endpoint plus the slot (system index) of the connection that the
// kit gave it. The index is fixed for a connection's lifetime and reused after
// it ends, so equality looks at ip and port only; the kit itself checks both
// before it delivers anything to a slot.
struct SystemAddress {
  static constexpr uint16_t kUnassignedIndex = 0xFFFF;

  uint32_t ip = 0;      // host byte order: 127.0.0.1 is 0x7F000001
  uint16_t port = 0;
  uint16_t systemIndex = kUnassignedIndex;

  SystemAddress() = default;
  SystemAddress(uint32_t ipHostOrder, uint16_t portNumber, uint16_t index = kUnassignedIndex)
      : ip(ipHostOrder), port(portNumber), systemIndex(index) {}

  bool isUnassigned() const { return ip == 0 && port == 0; }

  // "a.b.c.d|port".
  std::string toString() const;
  // Dotted address only.
  std::string ipText() const;
  // Parses "a.b.c.d" (port taken from the argument); false on malformed text.
  static bool fromText(const std::string& dotted, uint16_t port, SystemAddress& out);

  friend bool operator==(const SystemAddress& a, const SystemAddress& b) {
    return a.ip == b.ip && a.port == b.port;
  }
};

// "a.b.c.d|port" made in place, for a line that must need no memory.
class AddressText {
 public:
  explicit AddressText(const SystemAddress& address) noexcept;
  std::string_view view() const noexcept { return {text_, length_}; }

 private:
  char text_[24];  // "255.255.255.255|65535"
  size_t length_ = 0;
};

// The address that names no connection.
inline const SystemAddress kUnassignedAddress{};

}  // namespace netkit

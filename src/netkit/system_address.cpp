/*
 * Formats and parses IPv4 endpoints held in host byte order. ipText and AddressText both print the
 * most significant byte first, and toString reuses AddressText. fromText parses with inet_pton and
 * converts the result from network order. AddressText writes into its fixed buffer with to_chars
 * and allocates nothing.
 */
#include "netkit/system_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace netkit {

std::string SystemAddress::ipText() const {
  return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string SystemAddress::toString() const { return std::string(AddressText(*this).view()); }

bool SystemAddress::fromText(const std::string& dotted, uint16_t portNumber, SystemAddress& out) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
  out = SystemAddress(ntohl(a.s_addr), portNumber);
  return true;
}

AddressText::AddressText(const SystemAddress& address) noexcept {
  char* at = text_;
  char* const end = text_ + sizeof text_;
  for (int shift = 24; shift >= 0; shift -= 8) {
    at = std::to_chars(at, end, (address.ip >> shift) & 0xFFu).ptr;
    *at++ = shift != 0 ? '.' : '|';
  }
  length_ = static_cast<size_t>(std::to_chars(at, end, address.port).ptr - text_);
}

}  // namespace netkit

#include "netkit/system_address.h"

#include <arpa/inet.h>

namespace netkit {

std::string SystemAddress::ipText() const {
  return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::string SystemAddress::toString() const { return ipText() + "|" + std::to_string(port); }

bool SystemAddress::fromText(const std::string& dotted, uint16_t portNumber, SystemAddress& out) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
  out = SystemAddress(ntohl(a.s_addr), portNumber);
  return true;
}

}  // namespace netkit

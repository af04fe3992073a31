#pragma once
#include <string_view>

namespace netkit {

// The incoming-connection password used when the server's settings name none;
// clients built for this server prove the same 32 bytes during the handshake.
inline constexpr std::string_view kDefaultIncomingPassword = "Harrowmere/netkit/incoming/pass1";
static_assert(kDefaultIncomingPassword.size() == 32);

}  // namespace netkit

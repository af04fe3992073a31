#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace netkit {

// The incoming-connection password used when the server's settings name none;
// clients built for this server prove the same 32 bytes during the handshake.
inline constexpr std::string_view kDefaultIncomingPassword = "Harrowmere/netkit/incoming/pass1";
static_assert(kDefaultIncomingPassword.size() == 32);

// The server's built-in X25519 key pair, used when the settings name no other
// key; our clients know the public half and check the server against it.
inline constexpr std::string_view kDefaultServerPrivateKeyHex =
    "68b4f7f212539b507f041c6c8702ea07f91970e43a0f62a8bb0982c85e603c70";
inline constexpr std::string_view kDefaultServerPublicKeyHex =
    "67081cfab19dc5b9e4086768f35732e9d31101b8b11c897fa8f013a9bf5a9970";

}  // namespace netkit

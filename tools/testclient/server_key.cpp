#include "testclient/server_key.h"

#include <cstdlib>

#include "netkit/defaults.h"
#include "netkit/secure_channel.h"

namespace testclient {

std::string defaultServerPublicKey() {
  const char* setting = std::getenv("HARROWMERE_SERVER_PUBLIC_KEY");
  return setting && *setting ? std::string(setting) : std::string(netkit::kDefaultServerPublicKeyHex);
}

bool expectServerKey(netkit::Peer& peer, const std::string& setting) {
  if (setting.empty()) return peer.setServerPublicKey({});
  netkit::Key key;
  std::string error;
  return netkit::loadKeySetting(setting, key, error) && peer.setServerPublicKey(key);
}

}  // namespace testclient

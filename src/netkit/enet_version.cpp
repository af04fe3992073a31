/*
 * Compares the ENet version reported by the loaded library with the version the build was checked
 * against, and turns a mismatch into a message naming both versions and the one to install.
 */
#include "netkit/enet_version.h"

#include "netkit/enet_contract.h"

namespace netkit {

uint32_t builtEnetVersion() { return enet_contract::kKnownVersion; }

std::string enetVersionText(uint32_t version) {
  return std::to_string(ENET_VERSION_GET_MAJOR(version)) + "." + std::to_string(ENET_VERSION_GET_MINOR(version)) +
         "." + std::to_string(ENET_VERSION_GET_PATCH(version));
}

std::string enetVersionProblem(uint32_t linked) {
  // An empty string means the versions match.
  if (linked == builtEnetVersion()) return {};
  const std::string built = enetVersionText(builtEnetVersion());
  return "the ENet library loaded is version " + enetVersionText(linked) + ", but the server was built against " +
         built + " and works with that version only; install ENet " + built;
}

std::string loadedEnetVersionProblem() { return enetVersionProblem(enet_linked_version()); }

}  // namespace netkit

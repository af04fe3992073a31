#pragma once
// The ENet the process loads must be the one the kit was built against: the
// shared library can be replaced under the same name, and the kit relies on
// its layout and behaviour (netkit/enet_contract.h), which the compiler
// checked for the built-against version only.
#include <cstdint>
#include <string>

namespace netkit {

// The version the kit was built against, as ENET_VERSION_CREATE makes it.
uint32_t builtEnetVersion();
// "1.3.17" for a version made by ENET_VERSION_CREATE.
std::string enetVersionText(uint32_t version);
// Empty when `linked` (enet_linked_version() of the loaded library) is the
// built-against version; otherwise why the kit must not run with it.
std::string enetVersionProblem(uint32_t linked);
// enetVersionProblem for the library this process has loaded.
std::string loadedEnetVersionProblem();

}  // namespace netkit

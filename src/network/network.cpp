#include "network/network.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "foundation/guarded.h"
#include "foundation/logger.h"
#include "netkit/defaults.h"
#include "netkit/enet_version.h"
#include "network/network_thread.h"
#include "platform/clock.h"

namespace {
constexpr uint32_t kShutdownBlockMs = 300;
// Drains begin at least this far apart, however early datagrams arrive:
// what arrives meanwhile is relayed in one drain, where what one player is
// sent shares datagrams (one seal and one send instead of one per packet).
constexpr uint32_t kMinDrainGapMs = 2;
}

Network::Network()
    : peer_(std::make_unique<netkit::Peer>()),
      transport_(*peer_),
      password_(netkit::kDefaultIncomingPassword) {
  state_.transport = &transport_;
  state_.syncEvents = &syncEvents_;
}

Network::~Network() {
  // Never let a joinable thread end the process.
  if (thread_.joinable()) stop();
}

std::string Network::startupErrorText(netkit::StartupResult result) {
  using R = netkit::StartupResult;
  switch (result) {
    case R::kAlreadyStarted: return "Network: Already started!";
    case R::kInvalidSocketDescriptors: return "Network: Invalud socker descriptors!";
    case R::kInvalidMaxConnections: return "Network: Invalid max connections!";
    case R::kPortAlreadyInUse: return "Network: Port already in use!";
    case R::kSocketFailedToBind: return "Network: Socket filed to bind!";
    case R::kPortCannotBeZero: return "Network: Port cannot be 0!";
    case R::kGuidGenerationFailed: return "Network: Failed to generate GUID!";
    default: return "Network: Failed to start! Code: " + std::to_string(static_cast<int>(result)) + "!";
  }
}

bool Network::start(const NetworkConfig& config) {
  if (thread_.joinable()) return false;
  const auto fail = [this](std::string reason) {
    g_logger.error("Network: ", reason, "!");
    startError_ = std::move(reason);
    return false;
  };
  // The kit relies on the ENet it was built against; a library replaced
  // under the same name would seal or serve the wrong thing.
  if (std::string problem = netkit::loadedEnetVersionProblem(); !problem.empty()) return fail(std::move(problem));
  // The secure handshake's key pair: the built-in one that our clients know,
  // unless the owner gives the server (and its clients) another one.
  const char* keySetting = std::getenv("HARROWMERE_SERVER_KEY");
  netkit::Key privateKey;
  std::string keyError;
  if (!netkit::loadKeySetting(keySetting && *keySetting ? keySetting : netkit::kDefaultServerPrivateKeyHex, privateKey,
                              keyError))
    return fail("HARROWMERE_SERVER_KEY: " + keyError);
  // An owner's own key is of no use until its clients know the public half.
  const bool ownKey = keySetting && *keySetting;
  netkit::Key publicKey{};
  const bool secured =
      peer_->initializeSecurity({}, privateKey) && (!ownKey || netkit::derivePublicKey(privateKey, publicKey));
  OPENSSL_cleanse(privateKey.data(), privateKey.size());
  if (!secured) return fail("HARROWMERE_SERVER_KEY is not a usable X25519 private key");
  if (ownKey) g_logger.print("Network: the server's public key (give it to clients): ", netkit::keyToHex(publicKey));
  openSlots(config.maxSlots);
  if (rawDatagramHook_) peer_->setRawDatagramHook(rawDatagramHook_);
  peer_->setReceiveBufferBytes(config.receiveBufferBytes);
  errno = 0;
  const auto result = peer_->startup(config.maxSlots + kExtraConnections, config.port);
  if (result != netkit::StartupResult::kStarted) {
    // The socket calls leave the system's reason (e.g. no descriptor left).
    const int reason = errno;
    const bool socketFault =
        result == netkit::StartupResult::kSocketFailedToBind || result == netkit::StartupResult::kPortAlreadyInUse;
    if (socketFault && reason != 0)
      g_logger.error(startupErrorText(result), " (", std::strerror(reason), ")");
    else
      g_logger.error(startupErrorText(result));
    startError_ = "the game port did not open";
    return false;
  }
  // A shallow buffer loses datagrams in bursts between two drains.
  const int asked = peer_->receiveBufferAsked();
  const int granted = peer_->receiveBufferGranted();
  if (asked > 0 && granted < asked) {
    g_logger.warn("Network: the system granted the game socket a receive buffer of ", granted, " bytes of the ", asked,
                  " asked for; raise net.core.rmem_max to at least ", asked, " to grant it all.");
  }
  boundPort_ = peer_->boundPort();
  peer_->setIncomingPassword(password_.data(), password_.size());
  peer_->setMaximumIncomingConnections(static_cast<uint16_t>(config.maxSlots + kExtraConnections));
  peer_->setLimitIpConnectionFrequency(true);

  state_.peers.clear();  // a restart begins with fresh slots
  for (uint32_t i = 0; i < config.maxSlots; ++i) state_.peers.emplace_back(static_cast<int32_t>(state_.peers.size()));
  state_.slotCount = config.maxSlots;
  state_.tickRate = config.tickRate;
  state_.zoneDistance = config.zoneDistance;

  localAddresses.clear();
  for (unsigned i = 0; i < peer_->numberOfAddresses(); ++i) localAddresses.push_back(peer_->localIp(i));

  destroyCommand_ = std::make_shared<NetDestroyCommand>();
  stopRequested_ = false;
  state_.running = true;
  thread_ = std::thread([this] { threadMain(); });
  return thread_.joinable();
}

void Network::requestStop() noexcept {
  if (!thread_.joinable() || stopRequested_) return;
  // The queue may want a new block for the command, which a shortage refuses:
  // the thread runs what is queued meanwhile, which makes room.
  while (!commands_.enqueue(destroyCommand_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopRequested_ = true;
}

bool Network::stop() noexcept {
  if (!thread_.joinable()) return false;
  requestStop();
  thread_.join();
  thread_ = std::thread();
  stopRequested_ = false;
  // What was queued behind the destroy command is released unexecuted.
  std::shared_ptr<INetCommand> command;
  while (commands_.try_dequeue(command)) command.reset();
  NetPacketBuffer packet;
  while (received_.try_dequeue(packet)) packet.release();
  held_.release();
  holding_ = false;
  SyncEvent event;
  while (syncEvents_.try_dequeue(event)) {
  }
  return true;
}

void Network::runCommands() {
  std::shared_ptr<INetCommand> command;
  // Nothing queued after a destroy command runs.
  while (state_.running && commands_.try_dequeue(command)) {
    command->execute(state_);
    command.reset();
  }
}

void Network::reportAdmissions(uint32_t now) {
  const auto line = admissionsReport_.take(peer_->admissions(), now);
  if (!line) return;
  try {
    g_logger.warn(*line);
  } catch (...) {
    // The counts are taken: the line goes out as made, needing no more memory.
    g_logger.printFixed({"[warn] ", *line});
  }
}

void Network::threadMain() {
  const uint32_t period = 1000 / (state_.tickRate ? state_.tickRate : 1);
  netkit::Packet packet;
  while (state_.running) {
    const uint64_t start = platform::nowMs64();
    const auto t0 = static_cast<uint32_t>(start);
    // Nothing may end this thread but the destroy command: what failed
    // (memory short, most often) is dropped with a line that needs no memory.
    runGuarded(
        [&] {
          runCommands();
          netthread::sendPings(state_, t0);
          bool room = forwardHeld();
          while (room && peer_->receive(packet)) {
            if (packet.size() != 0) {
              netthread::preDispatch(state_, packet.address, packet.data(), packet.size());
              // A notice (a connection's end among them) fits in the copy
              // itself: handing it over asks for no memory but the queue's.
              NetPacketBuffer copy(packet.address, packet.data(), packet.size());
              copy.receivedAt = platform::nowMs();
              room = forward(std::move(copy));
            }
            packet.release();
          }
          peer_->flush();  // relays and command sends leave within this period
          reportAdmissions(t0);
        },
        [this](const char* why) { failureReport_.report(why, platform::nowMs64()); });
    // Woken early by arriving datagrams: under load the socket is drained as
    // they come (at most every kMinDrainGapMs) rather than once a period.
    // Neither wait is longer than its period, however long this one took.
    if (const uint32_t gap = platform::restOfPeriod(start, platform::nowMs64(), std::min(kMinDrainGapMs, period)))
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    if (const uint32_t rest = platform::restOfPeriod(start, platform::nowMs64(), period)) peer_->waitForDatagram(rest);
  }
  peer_->shutdown(kShutdownBlockMs);
}

bool Network::forward(NetPacketBuffer&& packet) {
  // The queue leaves the packet as it was when it cannot take it.
  if (received_.enqueue(std::move(packet))) return true;
  held_ = std::move(packet);
  holding_ = true;
  return false;
}

bool Network::forwardHeld() {
  if (!holding_) return true;
  if (!received_.enqueue(std::move(held_))) return false;
  holding_ = false;
  return true;
}

void Network::openSlots(uint32_t slots) {
  clientInfo.resize(slots);
  closesDue_.assign(slots + kExtraConnections, netkit::kUnassignedAddress);
  closesDueCount_ = 0;
}

bool Network::setClientInfo(const netkit::SystemAddress& address, const NetClientInfo& info) {
  const size_t index = address.systemIndex;
  if (index >= clientInfo.size() || clientInfo[index]) return false;
  clientInfo[index] = info;
  return true;
}

NetClientInfo* Network::getClientInfo(const netkit::SystemAddress& address) {
  const size_t index = address.systemIndex;
  if (index >= clientInfo.size() || !clientInfo[index]) return nullptr;
  return &*clientInfo[index];
}

void Network::clearClientInfo(const netkit::SystemAddress& address) {
  const size_t index = address.systemIndex;
  if (index < clientInfo.size()) clientInfo[index].reset();
}

void Network::disconnect(const netkit::SystemAddress& address) {
  try {
    if (postCommand(std::make_shared<NetDisconnectCommand>(address))) return;
  } catch (const std::bad_alloc&) {
  }
  // Asked for again once there is memory (the table is made beforehand).
  const size_t index = address.systemIndex;
  if (index >= closesDue_.size()) return;
  if (closesDue_[index].isUnassigned()) ++closesDueCount_;
  closesDue_[index] = address;
}

void Network::postClosesDue() {
  try {
    for (size_t i = 0; closesDueCount_ != 0 && i < closesDue_.size(); ++i) {
      netkit::SystemAddress& due = closesDue_[i];
      if (due.isUnassigned() || !postCommand(std::make_shared<NetDisconnectCommand>(due))) continue;
      due = netkit::kUnassignedAddress;
      --closesDueCount_;
    }
  } catch (const std::bad_alloc&) {
    // still short: the rest stay due
  }
}

void Network::processPackets() {
  postClosesDue();
  NetPacketBuffer packet;
  // Packets that arrive meanwhile are taken in the same call.
  while (received_.try_dequeue(packet)) {
    if (packet.size() == 0) continue;
    const uint8_t id = packet.data()[0];
    const size_t index = packet.address.systemIndex;
    // A connection that has ended needs no close any more.
    if ((id == netkit::kDisconnectionNotification || id == netkit::kConnectionLost) && index < closesDue_.size() &&
        !closesDue_[index].isUnassigned() && closesDue_[index] == packet.address) {
      closesDue_[index] = netkit::kUnassignedAddress;
      --closesDueCount_;
    }
    NetStream stream(packet.data(), packet.size(), false);
    stream.setReadOffset(8);
    handlers.dispatch(packet.data()[0], stream, packet.address, packet.receivedAt);
    packet.release();
  }
}

bool Network::postCommand(std::shared_ptr<INetCommand>&& command) {
  if (!command) return false;
  return commands_.enqueue(std::move(command));
}

bool Network::updateSyncContext(int32_t slot, uint8_t context) {
  return postCommand(std::make_shared<NetUpdateSyncContextCommand>(slot, context));
}

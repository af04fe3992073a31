#include "server/query_responder.h"

#include "platform/clock.h"

void QueryResponder::publish(const QuerySnapshot& snapshot) {
  lastPublished_ = snapshot;
  published_ = true;
  auto fresh = std::make_shared<const QuerySnapshot>(snapshot);
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(fresh);
}

void QueryResponder::publishIfChanged(const std::string& hostName, const std::string& world,
                                      const std::string& description, uint16_t maxSlots) {
  if (published_ && lastPublished_.hostName == hostName && lastPublished_.world == world &&
      lastPublished_.description == description && lastPublished_.maxSlots == maxSlots) {
    return;
  }
  publish(QuerySnapshot{hostName, world, description, maxSlots});
}

std::shared_ptr<const QuerySnapshot> QueryResponder::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::vector<uint8_t> QueryResponder::pingReply() { return {'V', 'Q', 'p'}; }

std::vector<uint8_t> QueryResponder::infoReply(const QuerySnapshot& snapshot, uint32_t players) {
  std::vector<uint8_t> out = {'V', 'Q', 'i', 3, 0, 3, 2, 0};
  out.resize(23, 0);
  out.push_back(static_cast<uint8_t>(players));
  out.push_back(static_cast<uint8_t>(players >> 8));
  out.push_back(static_cast<uint8_t>(snapshot.maxSlots));
  out.push_back(static_cast<uint8_t>(snapshot.maxSlots >> 8));
  out.insert(out.end(), snapshot.hostName.begin(), snapshot.hostName.end());
  return out;
}

std::vector<uint8_t> QueryResponder::detailsReply(const QuerySnapshot& snapshot) {
  // The world's length travels in one byte.
  const size_t worldLength = snapshot.world.size() > 255 ? 255 : snapshot.world.size();
  std::vector<uint8_t> out = {'V', 'Q', 'd', 1, static_cast<uint8_t>(worldLength)};
  out.insert(out.end(), snapshot.world.begin(), snapshot.world.begin() + static_cast<ptrdiff_t>(worldLength));
  out.insert(out.end(), snapshot.description.begin(), snapshot.description.end());
  return out;
}

bool QueryResponder::handleDatagram(const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                                    const netkit::SystemAddress& sender) {
  if (length != 3) return false;  // leave the game traffic at the first test
  return handleDatagramAt(socket, bytes, length, sender, platform::nowMs());
}

bool QueryResponder::handleDatagramAt(const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                                      const netkit::SystemAddress& sender, uint32_t nowMs) {
  if (length != 3 || bytes[0] != 'V' || bytes[1] != 'Q') return false;
  // A window runs from its first query to 1000 ms later, the end included.
  // Timed by the ms since its start: a window left weeks ago (no query since)
  // is over, where a stamp of its end would read as the future after 2^31 ms.
  if (!windowOpen_ || platform::stampElapsed(windowStart_, nowMs) > kWindowMs) {
    windowOpen_ = true;
    windowStart_ = nowMs;
    count_ = 0;
    addressCount_ = 0;
  }
  // The sender's share first: what is over it leaves the window's count alone.
  AddressCount* entry = nullptr;
  for (uint32_t i = 0; i < addressCount_ && !entry; ++i)
    if (addresses_[i].ip == sender.ip) entry = &addresses_[i];
  if (entry && entry->count >= kAddressShare) return false;
  if (count_ < kWindowLimit) ++count_;
  if (count_ >= kWindowLimit) return false;
  if (!entry) {
    entry = &addresses_[addressCount_++];  // at most one entry per counted query
    *entry = AddressCount{sender.ip, 0};
  }
  ++entry->count;

  std::vector<uint8_t> reply;
  switch (bytes[2]) {
    case 'p':
      reply = pingReply();
      break;
    case 'i':
      reply = infoReply(*current(), players_.load(std::memory_order_relaxed));
      break;
    case 'd':
      reply = detailsReply(*current());
      break;
    default:
      return false;
  }
  socket.sendTo(sender, reply.data(), reply.size());  // a lost reply is the sender's to retry
  return true;
}

netkit::RawDatagramHook QueryResponder::hook() {
  return [this](const netkit::RawSocket& socket, const uint8_t* bytes, size_t length,
                const netkit::SystemAddress& sender) { return handleDatagram(socket, bytes, length, sender); };
}

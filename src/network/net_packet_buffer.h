#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "netkit/system_address.h"

// An owned copy of one packet's bytes with the sender's address. Packets of
// up to 40 bytes (most game packets) live inline; longer ones get one heap
// array of exactly their length. The length is 32-bit: client-script reloads
// and script packets may exceed 64 KiB. Move-only, so exactly one holder
// releases the heap array.
class NetPacketBuffer {
 public:
  static constexpr size_t kInlineBytes = 40;

  NetPacketBuffer() = default;
  NetPacketBuffer(const netkit::SystemAddress& from, const uint8_t* bytes, size_t length) : address(from) {
    assign(bytes, length);
  }
  NetPacketBuffer(NetPacketBuffer&& other) noexcept { moveFrom(other); }
  NetPacketBuffer& operator=(NetPacketBuffer&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
  }
  NetPacketBuffer(const NetPacketBuffer&) = delete;
  NetPacketBuffer& operator=(const NetPacketBuffer&) = delete;

  void assign(const uint8_t* bytes, size_t length) {
    heap_.reset();
    length_ = static_cast<uint32_t>(length);
    if (length <= kInlineBytes) {
      if (length) std::memcpy(inline_, bytes, length);
    } else {
      heap_ = std::make_unique_for_overwrite<uint8_t[]>(length);
      std::memcpy(heap_.get(), bytes, length);
    }
  }

  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  uint32_t size() const { return length_; }
  bool onHeap() const { return heap_ != nullptr; }
  // Drops the bytes (and the heap array) now.
  void release() {
    heap_.reset();
    length_ = 0;
  }

  netkit::SystemAddress address;
  // Kit-clock milliseconds when the network thread received the packet.
  uint32_t receivedAt = 0;

 private:
  void moveFrom(NetPacketBuffer& other) {
    address = other.address;
    receivedAt = other.receivedAt;
    length_ = other.length_;
    heap_ = std::move(other.heap_);
    if (!heap_ && length_) std::memcpy(inline_, other.inline_, length_);
    other.length_ = 0;
  }

  uint8_t inline_[kInlineBytes];
  std::unique_ptr<uint8_t[]> heap_;
  uint32_t length_ = 0;
};

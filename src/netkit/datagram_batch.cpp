/*
 * Replaces ENet's two Unix socket calls with versions that route through a batch while a
 * DatagramBatch::Scope on this thread names a batch attached to the same socket. Sends are queued
 * into one byte buffer and later leave through sendmmsg, and receives are served from up to
 * kReadAhead datagrams fetched by one recvmmsg. Queued datagrams are kept as offsets, so the
 * buffer may grow between queue calls; sendQueued builds its headers from those offsets only when
 * sending. The end of a Scope, detach, and a re-attach each flush the queue, and every path adds
 * to this thread's Traffic counters.
 */
#include "netkit/datagram_batch.h"

#include <enet/enet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace netkit {
namespace {

// The batch of the innermost live Scope on this thread; each Scope saves the one before it and
// puts it back, so scopes can nest.
thread_local DatagramBatch* t_current = nullptr;
// The counters are per thread, so no locking is needed.
thread_local DatagramBatch::Traffic t_traffic;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// ENetAddress already keeps the host in network byte order and the port in host order, so only the
// port is swapped.
sockaddr_in toSockaddr(const ENetAddress& address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(address.port);
  sin.sin_addr.s_addr = address.host;
  return sin;
}

void toEnetAddress(const sockaddr_in& sin, ENetAddress* address) {
  if (!address) return;
  address->host = sin.sin_addr.s_addr;
  address->port = ntohs(sin.sin_port);
}

// One datagram's header: its address (may be null) and its parts.
msghdr message(sockaddr_in* name, iovec* parts, size_t count) {
  // Zero-initialised so flags and control data start cleared; a null name leaves msg_name null,
  // which means no address for sendmsg and no sender wanted for recvmsg.
  msghdr h{};
  if (name) {
    h.msg_name = name;
    h.msg_namelen = sizeof *name;
  }
  h.msg_iov = parts;
  h.msg_iovlen = count;
  return h;
}

}  // namespace

void DatagramBatch::attach(int socket, bool readAhead) {
  // Flushing first sends what was queued for the old socket before socket_ changes.
  detach();
  socket_ = socket;
  readAhead_ = readAhead;
  // The read-ahead buffers are made once, 32 slots of 4096 bytes (131072 bytes), and are kept
  // across later attaches.
  if (readAhead_ && readBytes_.empty()) {
    readBytes_.assign(kReadAhead * kMaxReadBytes, 0);
    readHeaders_.assign(kReadAhead, mmsghdr{});
    readParts_.assign(kReadAhead, iovec{});
    readFrom_.assign(kReadAhead, sockaddr_in{});
  }
}

void DatagramBatch::detach() {
  if (socket_ >= 0) sendQueued();
  socket_ = -1;
  readCount_ = nextRead_ = 0;
  foundEmpty_ = false;
}

uint8_t* DatagramBatch::nextSlot(size_t capacity) {
  // Grown only, never cleared: the bytes are written over as they are queued.
  if (sendBytes_.size() < sendUsed_ + capacity) {
    try {
      sendBytes_.resize(std::max(sendUsed_ + capacity, 2 * sendBytes_.size()));
    } catch (...) {
      return nullptr;
    }
  }
  return sendBytes_.data() + sendUsed_;
}

int DatagramBatch::queue(const sockaddr_in& to, const iovec* parts, size_t count) {
  const size_t offset = sendUsed_;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
  // This is checked before nextSlot. When the single part already sits at the next slot, the
  // buffer already holds offset+length, so nextSlot does not move it and the copy below is
  // skipped.
  const bool inPlace = count == 1 && offset + length <= sendBytes_.size() && parts[0].iov_base == sendBytes_.data() + offset;
  uint8_t* at = nextSlot(length);
  if (!at) return -1;
  // Its entry, and its header in the send to come, before anything is
  // queued: sendQueued then asks for no memory.
  try {
    // One header per queued datagram, up to kMaxSendBatch, because sendQueued reuses the same
    // headers for every chunk.
    const size_t headers = std::min(sends_.size() + 1, kMaxSendBatch);
    if (sendHeaders_.size() < headers) sendHeaders_.resize(headers);
    if (sendParts_.size() < headers) sendParts_.resize(headers);
    sends_.push_back({to, offset, length});
  } catch (...) {
    return -1;
  }
  // The used count moves only after the entry is pushed, so a failure above leaves nothing
  // half-queued.
  sendUsed_ = offset + length;
  for (size_t i = 0; i < count && !inPlace; ++i) {
    if (parts[i].iov_len) std::memcpy(at, parts[i].iov_base, parts[i].iov_len);
    at += parts[i].iov_len;
  }
  ++t_traffic.datagramsSent;
  return static_cast<int>(length);
}

size_t DatagramBatch::sendQueued() {
  size_t calls = 0;
  size_t done = 0;
  while (done < sends_.size()) {
    // For example, 2500 queued datagrams go out as chunks of 1024, 1024 and 452: three calls when
    // each chunk is accepted whole.
    const size_t n = std::min({kMaxSendBatch, sends_.size() - done, sendHeaders_.size(), sendParts_.size()});
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      Queued& q = sends_[done + i];
      sendParts_[i] = {sendBytes_.data() + q.offset, q.length};
      sendHeaders_[i].msg_hdr = message(&q.to, &sendParts_[i], 1);
    }
    ++calls;
    ++t_traffic.sendCalls;
    const int sent = ::sendmmsg(socket_, sendHeaders_.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    // sendmmsg may accept fewer than n datagrams; the next chunk then starts right after the last
    // one accepted.
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      t_traffic.sentByBatches += static_cast<uint64_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && wouldBlock(errno)) {
      break;  // the socket's send buffer is full: the rest is lost, as ENet's own send would lose it
    } else {
      ++done;  // the first one was refused: drop it and go on with the others
    }
  }
  // Whatever was not sent is discarded as well, so the next scope starts empty.
  sends_.clear();
  sendUsed_ = 0;
  return calls;
}

int DatagramBatch::take(sockaddr_in& from, void* out, size_t capacity) {
  for (;;) {
    while (nextRead_ < readCount_) {
      const size_t i = nextRead_++;
      const mmsghdr& h = readHeaders_[i];
      if ((h.msg_hdr.msg_flags & MSG_TRUNC) || h.msg_len > capacity) continue;  // too long: dropped
      std::memcpy(out, readParts_[i].iov_base, h.msg_len);
      from = readFrom_[i];
      ++t_traffic.datagramsReceived;
      return static_cast<int>(h.msg_len);
    }
    // Every slot is re-armed because the kernel rewrites msg_namelen and msg_flags on each
    // receive.
    readCount_ = nextRead_ = 0;
    for (size_t i = 0; i < kReadAhead; ++i) {
      readParts_[i] = {readBytes_.data() + i * kMaxReadBytes, kMaxReadBytes};
      readHeaders_[i].msg_hdr = message(&readFrom_[i], &readParts_[i], 1);
    }
    ++t_traffic.receiveCalls;
    const int got = ::recvmmsg(socket_, readHeaders_.data(), kReadAhead, MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    foundEmpty_ = got == 0 || (got < 0 && wouldBlock(errno));
    t_traffic.emptyReceives += foundEmpty_;
    // When every datagram read was too long, got is still above 0, so the loop reads again instead
    // of returning.
    if (got <= 0) return foundEmpty_ ? 0 : -1;
    readCount_ = static_cast<size_t>(got);
  }
}

// foundEmpty_ is cleared here so that it reports only the reads made in this scope.
DatagramBatch::Scope::Scope(DatagramBatch& batch) : previous_(t_current) {
  t_current = &batch;
  batch.foundEmpty_ = false;
}

DatagramBatch::Scope::~Scope() {
  DatagramBatch* batch = t_current;
  // The outer scope's batch is restored before the flush; the batch flushed is the one this scope
  // installed, provided scopes end in reverse order.
  t_current = previous_;
  if (batch && batch->socket_ >= 0) batch->sendQueued();
}

DatagramBatch* DatagramBatch::current() { return t_current; }

const DatagramBatch::Traffic& DatagramBatch::threadTraffic() { return t_traffic; }

}  // namespace netkit

// ENet's socket send and receive, as ENet's own Unix versions make them, but
// going through the batch of the current scope when it serves the socket.
// Defined here, they take the place of the library's for ENet's own calls.
extern "C" int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                size_t bufferCount) {
  // ENetBuffer is laid out as iovec on Unix (ENet relies on it too).
  static_assert(sizeof(ENetBuffer) == sizeof(iovec) && offsetof(ENetBuffer, data) == offsetof(iovec, iov_base) &&
                offsetof(ENetBuffer, dataLength) == offsetof(iovec, iov_len));
  const auto* parts = reinterpret_cast<const iovec*>(buffers);
  netkit::DatagramBatch* batch = netkit::DatagramBatch::current();
  // The returned length tells ENet the datagram has left, even though it leaves only at the flush.
  if (batch && address && batch->socket() == socket) {
    const int queued = batch->queue(netkit::toSockaddr(*address), parts, bufferCount);
    // When there is no memory to queue it, the datagram goes out by itself through the plain path
    // below.
    if (queued >= 0) return queued;
  }
  sockaddr_in sin = address ? netkit::toSockaddr(*address) : sockaddr_in{};
  msghdr h = netkit::message(address ? &sin : nullptr, const_cast<iovec*>(parts), bufferCount);
  ++netkit::t_traffic.datagramsSent;
  ++netkit::t_traffic.sendCalls;
  const ssize_t sent = ::sendmsg(socket, &h, MSG_NOSIGNAL);
  // ENet takes 0 to mean nothing was sent.
  if (sent < 0) return netkit::wouldBlock(errno) ? 0 : -1;
  return static_cast<int>(sent);
}

extern "C" int enet_socket_receive(ENetSocket socket, ENetAddress* address, ENetBuffer* buffers, size_t bufferCount) {
  netkit::DatagramBatch* batch = netkit::DatagramBatch::current();
  // Read-ahead serves only single-buffer reads, and the length of that buffer is the capacity that
  // take checks.
  if (batch && batch->socket() == socket && batch->readsAhead() && bufferCount == 1) {
    sockaddr_in from{};
    const int length = batch->take(from, buffers[0].data, buffers[0].dataLength);
    if (length > 0) netkit::toEnetAddress(from, address);
    return length;
  }
  sockaddr_in sin{};
  msghdr h = netkit::message(address ? &sin : nullptr, reinterpret_cast<iovec*>(buffers), bufferCount);
  ++netkit::t_traffic.receiveCalls;
  const ssize_t got = ::recvmsg(socket, &h, MSG_NOSIGNAL);
  const bool empty = got < 0 && netkit::wouldBlock(errno);
  netkit::t_traffic.emptyReceives += empty;
  // This keeps the batch's foundEmpty accurate when its socket is read without read-ahead.
  if (batch && batch->socket() == socket) batch->noteRead(empty);
  if (got < 0) return empty ? 0 : -1;
  // A datagram longer than ENet's buffers is reported as a failure rather than passed on cut
  // short.
  if (h.msg_flags & MSG_TRUNC) return -1;
  if (got > 0) ++netkit::t_traffic.datagramsReceived;
  netkit::toEnetAddress(sin, address);
  return static_cast<int>(got);
}

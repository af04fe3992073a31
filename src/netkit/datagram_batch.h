#pragma once
// Batched socket calls under ENet. ENet sends and reads one datagram per
// system call; the kit provides ENet's two socket functions itself
// (enet_socket_send, enet_socket_receive, in datagram_batch.cpp), and while a
// peer services its host on this thread (DatagramBatch::Scope), they queue
// what ENet sends, to leave with one sendmmsg when the service returns, and
// hand ENet datagrams read ahead with one recvmmsg. Outside a scope, or for
// another socket, they make the plain single calls ENet would make. Neither
// throws: they run within ENet's C frames, and a datagram there is no memory
// to queue leaves at once, by itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netkit {

class DatagramBatch {
 public:
  // Largest datagram read ahead (ENet reads at most this much: its MTU
  // limit); a longer one is dropped, as ENet drops a truncated read.
  static constexpr size_t kMaxReadBytes = 4096;
  // Datagrams one recvmmsg reads ahead at most.
  static constexpr size_t kReadAhead = 32;

  // readAhead: whether reads are batched too (it costs kReadAhead buffers).
  void attach(int socket, bool readAhead);
  // Sends what is queued and forgets what was read ahead.
  void detach();
  int socket() const { return socket_; }
  bool readsAhead() const { return readAhead_; }

  // Queues one datagram (its parts gathered) for `to`: the length queued,
  // or -1 when there is no memory to queue it (nothing is queued).
  int queue(const sockaddr_in& to, const iovec* parts, size_t count);
  // Room for `capacity` bytes where the next datagram queued goes (null
  // when there is no memory for it): one written there and queued as a
  // single part is not copied.
  uint8_t* nextSlot(size_t capacity);
  // Sends every queued datagram (one sendmmsg per kMaxSendBatch); the
  // number of system calls made. A datagram the system refuses is dropped,
  // as a lost datagram (ENet resends what is reliable). Asks for no memory.
  size_t sendQueued();
  size_t queued() const { return sends_.size(); }

  // The next datagram read ahead, reading more when none is left: its
  // length (0: none waiting, -1: the socket failed), copied to `out`.
  int take(sockaddr_in& from, void* out, size_t capacity);
  // Datagrams read ahead and not yet taken.
  bool holdsReceived() const { return nextRead_ < readCount_; }
  // Whether a read of the socket in the current (or last) scope found it
  // empty, and nothing read ahead is left: what came since waits for the
  // next read.
  bool foundEmpty() const { return foundEmpty_ && !holdsReceived(); }
  // What a read of the socket outside the batch found.
  void noteRead(bool empty) { foundEmpty_ = empty; }

  // Makes this thread's socket calls for `batch` go through it while the
  // scope lives, and sends what was queued when it ends. What foundEmpty
  // says starts over with it.
  class Scope {
   public:
    explicit Scope(DatagramBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DatagramBatch* previous_;
  };
  // The batch of this thread's current scope, or null.
  static DatagramBatch* current();
  // What ENet's socket calls on this thread have moved so far, batched or
  // not, for measurements: datagrams, and the system calls that moved them.
  struct Traffic {
    uint64_t datagramsSent = 0;
    uint64_t sentByBatches = 0;  // of those, what left in a batch's sendmmsg
    uint64_t sendCalls = 0;
    uint64_t datagramsReceived = 0;
    uint64_t receiveCalls = 0;
    uint64_t emptyReceives = 0;  // of those, the ones that found the socket empty
  };
  static const Traffic& threadTraffic();

 private:
  static constexpr size_t kMaxSendBatch = 1024;  // a system's limit per sendmmsg (UIO_MAXIOV)

  struct Queued {
    sockaddr_in to;
    size_t offset;
    size_t length;
  };

  int socket_ = -1;
  bool readAhead_ = false;
  std::vector<uint8_t> sendBytes_;  // the queued datagrams' bytes: the first sendUsed_
  size_t sendUsed_ = 0;
  std::vector<Queued> sends_;
  std::vector<mmsghdr> sendHeaders_;
  std::vector<iovec> sendParts_;
  std::vector<uint8_t> readBytes_;
  std::vector<mmsghdr> readHeaders_;
  std::vector<iovec> readParts_;
  std::vector<sockaddr_in> readFrom_;
  size_t readCount_ = 0;
  size_t nextRead_ = 0;
  bool foundEmpty_ = false;
};

}  // namespace netkit

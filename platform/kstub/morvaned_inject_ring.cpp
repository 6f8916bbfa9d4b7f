#include "platform/kstub/morvaned_inject_ring.h"

#include <errno.h>
#include <endian.h>
#include <linux/if_packet.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kstub {

namespace {

// 512 slots of one page each: a frame of up to 2048 bytes fits a slot after
// its header, and a full run of injections (256) finds free slots while the
// kernel may still hold the last run's.
const unsigned SLOT = 4096;
const unsigned BLOCK = 65536;
const unsigned BLOCKS = 32;
const unsigned SLOTS = BLOCK / SLOT * BLOCKS;
// Where a slot's bytes start: a virtio-net header, then the frame. The
// header names the whole frame as its head, so the kernel copies the frame
// into the socket buffer: without it the bytes past the Ethernet header
// would be sent from the ring's pages, and a veth must then copy them into
// fresh pages, one allocation per frame.
const unsigned DATA = TPACKET_ALIGN(sizeof(struct tpacket2_hdr));
// The virtio-net header (linux/virtio_net.h is not C++): no offload, no
// segmentation, all 16-bit fields little-endian.
struct VnetHead {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(VnetHead) == 10, "virtio-net header");
const unsigned VNET = sizeof(VnetHead);
// How long a slot or the socket's send buffer may stay busy before the ring
// is given up for the frames at hand.
const uint64_t BUSY_NS = 1000000000ull;

uint64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void shortWait() {
  struct timespec ts = {0, 20000};
  nanosleep(&ts, nullptr);
}

uint32_t status(const unsigned char* s) {
  return __atomic_load_n(&reinterpret_cast<const struct tpacket2_hdr*>(s)->tp_status, __ATOMIC_ACQUIRE);
}

}  // namespace

InjectRing::~InjectRing() { close(); }

unsigned char* InjectRing::slot(size_t i) const { return map_ + (i % SLOTS) * SLOT; }

bool InjectRing::open() {
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int v2 = TPACKET_V2, one = 1, buf = 4 << 20;
  struct tpacket_req req;
  req.tp_block_size = BLOCK;
  req.tp_block_nr = BLOCKS;
  req.tp_frame_size = SLOT;
  req.tp_frame_nr = SLOTS;
  if (setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &v2, sizeof v2) != 0 ||
      setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
      setsockopt(fd_, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0 ||
      setsockopt(fd_, SOL_PACKET, PACKET_TX_RING, &req, sizeof req) != 0) {
    close();
    return false;
  }
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  mapLen_ = size_t(BLOCK) * BLOCKS;
  void* m = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
  if (m == MAP_FAILED) {
    close();
    return false;
  }
  map_ = static_cast<unsigned char*>(m);
  cursor_ = 0;
  return true;
}

void InjectRing::close() {
  if (map_) munmap(map_, mapLen_);
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  cursor_ = 0;
}

size_t InjectRing::send(int ifindex, const unsigned char* const* frames, const uint32_t* lens, size_t n,
                        int* errs) {
  if (broken_) return 0;
  if (fd_ < 0 && !open()) {
    broken_ = true;
    fprintf(stderr, "morvaned: no transmit ring (%s): injecting frame by frame\n", strerror(errno));
    return 0;
  }
  struct sockaddr_ll ll;
  memset(&ll, 0, sizeof ll);
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = ifindex;
  size_t done = 0;
  while (done < n) {
    // Fill free slots from the cursor on, in order.
    size_t start = cursor_, filled = 0;
    uint64_t deadline = 0;
    while (done + filled < n && filled < SLOTS) {
      unsigned char* s = slot(start + filled);
      // A slot the kernel still sends from (its pages are the frame's) is
      // waited for.
      while (status(s) != TP_STATUS_AVAILABLE) {
        if (!deadline) deadline = nowNs() + BUSY_NS;
        if (nowNs() > deadline) break;
        shortWait();
      }
      uint32_t len = lens[done + filled];
      if (status(s) != TP_STATUS_AVAILABLE || len > SLOT - DATA - VNET) break;
      VnetHead vh;
      memset(&vh, 0, sizeof vh);
      vh.hdrLen = htole16(uint16_t(len));
      memcpy(s + DATA, &vh, VNET);
      memcpy(s + DATA + VNET, frames[done + filled], len);
      reinterpret_cast<struct tpacket2_hdr*>(s)->tp_len = VNET + len;
      __atomic_store_n(&reinterpret_cast<struct tpacket2_hdr*>(s)->tp_status, TP_STATUS_SEND_REQUEST,
                       __ATOMIC_RELEASE);
      ++filled;
    }
    if (!filled) {
      close();
      return done;
    }
    // One send hands every filled slot over; the slots' states tell which
    // the kernel took.
    size_t taken = 0;
    deadline = 0;
    for (;;) {
      ssize_t rv = sendto(fd_, nullptr, 0, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll);
      int e = rv < 0 ? errno : 0;
      while (taken < filled && !(status(slot(start + taken)) & (TP_STATUS_SEND_REQUEST | TP_STATUS_WRONG_FORMAT)))
        errs[done + taken++] = 0;
      if (taken == filled) break;
      if (e && e != EAGAIN && e != EINTR) {
        // The kernel refused the slot at `taken` and stays on it: that frame
        // gets the error, the ring is made anew, the caller sends the rest.
        fprintf(stderr, "morvane_inject: %d fast path tx len:%u ret:%d\n", ifindex, lens[done + taken], -e);
        errs[done + taken] = -EINVAL;
        close();
        return done + taken + 1;
      }
      // The send buffer is full: kick again once the kernel freed some.
      if (!deadline) deadline = nowNs() + BUSY_NS;
      if (nowNs() > deadline) {
        close();
        return done + taken;
      }
      shortWait();
    }
    cursor_ = (start + filled) % SLOTS;
    done += filled;
  }
  return done;
}

}  // namespace kstub

/*
 * Prepares requests for the kernel's link counters, takes the replies apart and turns successive
 * readings into traffic samples. The walk hands each counter set to a callback, and the sample
 * step subtracts the reading held in the caller's LastCounters, so no state is kept here between
 * calls.
 */
#include "services/lcd/link_stats.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include "core/iostream.h"

namespace lcd {

namespace {

// Netlink headers are in host byte order, so a plain copy is enough, and memcpy needs no
// alignment.
void put32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }

}  // namespace

void sizeReplyBuffer(int fd) {
  int size = 4 << 20;
  // The forced option may exceed the system's buffer limit but needs a privilege; the plain one is
  // the fallback and stays within that limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

vector<unsigned char> linkRequest(int index) {
  vector<unsigned char> r;
  r.resize(32, 0);
  put32(r.data(), 32);
  put16(r.data() + 4, RTM_GETLINK);
  put16(r.data() + 6, NLM_F_REQUEST);
  // ifinfomsg at 16: family 0, pad, type 0, index, flags 0, change ~0.
  int32_t idx = index;
  memcpy(r.data() + 20, &idx, 4);
  put32(r.data() + 28, 0xffffffffu);
  return r;
}

size_t walkLinkReplies(const unsigned char* buf, size_t len, function<void(int, const LinkCounters&)> cb,
                       bool* enobufs) {
  size_t found = 0, at = 0;
  while (at + 16 <= len) {
    uint32_t mlen;
    uint16_t type;
    memcpy(&mlen, buf + at, 4);
    memcpy(&type, buf + at + 4, 2);
    // A length of 0 would keep the walk in place forever, and one beyond the remaining bytes would
    // read past the buffer.
    if (mlen < 16 || mlen > len - at) break;
    const unsigned char* m = buf + at;
    if (type == NLMSG_ERROR) {
      if (mlen >= 20) {
        int32_t err;
        memcpy(&err, m + 16, 4);
        if (err == -105) {
          cout << "Traffic: netlink ENOBUFS" << endl;
          if (enobufs) *enobufs = true;
        }
      }
    } else if (type == RTM_NEWLINK && mlen >= 32 && m[16] == 0) {
      int32_t index;
      memcpy(&index, m + 20, 4);
      size_t a = 32;
      while (a + 4 <= mlen) {
        uint16_t alen, atype;
        memcpy(&alen, m + a, 2);
        memcpy(&atype, m + a + 2, 2);
        if (alen < 4 || alen > mlen - a) break;
        // The mask drops the two flag bits of the attribute type. The size covers the 4-byte
        // header and four 8-byte counters.
        if ((atype & 0x3fff) == IFLA_STATS64 && alen >= 4 + 32) {
          LinkCounters c;
          memcpy(&c.rxPackets, m + a + 4, 8);
          memcpy(&c.txPackets, m + a + 12, 8);
          memcpy(&c.rxBytes, m + a + 20, 8);
          memcpy(&c.txBytes, m + a + 28, 8);
          ++found;
          if (cb) cb(index, c);
          break;
        }
        // Attribute lengths exclude padding: a length of 6 moves on by 8.
        a += (size_t(alen) + 3) & ~size_t(3);
      }
    } else if (type != NLMSG_DONE && type != NLMSG_NOOP) {
      cout << "Traffic: unhandled op: " << type << endl;
    }
    at += (size_t(mlen) + 3) & ~size_t(3);
  }
  return found;
}

bool computeSample(LastCounters& last, const LinkCounters& now, zl::message& sample) {
  bool reset = last.have && (now.rxBytes < last.c.rxBytes || now.txBytes < last.c.txBytes ||
                             now.rxPackets < last.c.rxPackets || now.txPackets < last.c.txPackets);
  bool first = !last.have;
  // The old reading is copied before the new one replaces it, which happens even after a reset.
  LinkCounters old = last.c;
  last.have = true;
  last.c = now;
  if (first || reset) return false;
  // Bytes become bits: 1000 then 2500 bytes give 12000.
  sample.set(zl::u64_id(0), (now.txBytes - old.txBytes) * 8);
  sample.set(zl::u64_id(1), (now.rxBytes - old.rxBytes) * 8);
  sample.set(zl::u32_id(2), uint32_t(now.txPackets - old.txPackets));
  sample.set(zl::u32_id(3), uint32_t(now.rxPackets - old.rxPackets));
  return true;
}

}  // namespace lcd

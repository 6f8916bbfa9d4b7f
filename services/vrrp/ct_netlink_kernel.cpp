/*
 * Turns conntrack objects into netlink requests and the kernel's replies into plain message
 * records. A request is built by buildRequest, sent by nlSend and answered through nlReadAck,
 * while nlReadMessages splits a buffer that may hold many messages. Headers are copied with memcpy
 * in both directions, so the buffers need no alignment. Errors come back as negative numbers, with
 * 0 for success.
 */
#include "services/vrrp/ct_netlink_kernel.h"

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>

#include "core/iostream.h"

namespace vrrp {

namespace {

struct ReqInfo {
  uint16_t type, flags;
  unsigned kind;
};

// Rows stand in the order of CtRequest, since buildRequest indexes by req without a range check.
// kind selects how much of the object is written, and the dump row's kind goes unused.
const ReqInfo kReq[] = {
    {0x100, 0x605, CT_NEW},    {0x100, 0x005, CT_UPDATE}, {0x102, 0x005, CT_DELETE},
    {0x200, 0x605, CT_NEW},    {0x200, 0x005, CT_UPDATE}, {0x202, 0x005, CT_DELETE},
    {0x101, 0x001, CT_ORIG_ONLY}, {0x101, 0x301, CT_NEW},
};

}  // namespace

void ctLogError(const char* role, const char* text, int err) {
  if (err == 0) return;
  cout << "WARNING " << role << ": " << text << " (" << err << ") - " << strerror(err) << endl;
}

bool buildRequest(AttrBuilder& b, unsigned req, const CtObject* o, uint32_t seq, uint8_t family) {
  b.reset();
  const ReqInfo& r = kReq[req];
  uint8_t* h = b.append(20);
  if (!h) return false;
  // An object's own tuple overrides the family argument, which counts only for a dump or a null
  // object. kind 1 marks a CtEntry, and any other value is cast to CtExpect.
  if (req != REQ_CT_DUMP && o) {
    if (o->kind == 1) {
      family = static_cast<const CtEntry*>(o)->orig.family;
    } else {
      family = static_cast<const CtExpect*>(o)->tuple.family;
    }
  }
  nlmsghdr nh{};
  nh.nlmsg_type = r.type;
  nh.nlmsg_flags = r.flags;
  nh.nlmsg_seq = seq;
  memcpy(h, &nh, sizeof nh);
  h[16] = family;  // version 0, resource id 0
  if (req != REQ_CT_DUMP && o) {
    if (o->kind == 1) {
      static_cast<const CtEntry*>(o)->build(b, r.kind);
    } else {
      static_cast<const CtExpect*>(o)->build(b, r.kind);
    }
  }
  if (b.failed()) return false;
  // The total length is known only now. It is written through b.data(), not h, because building
  // the attributes may have moved the buffer.
  uint32_t len = uint32_t(b.size());
  memcpy(b.data(), &len, 4);
  return true;
}

int nlSend(int fd, const AttrBuilder& b, const char* role) {
  // A zero port id in the address means the kernel.
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  msghdr mh{};
  mh.msg_name = &to;
  mh.msg_namelen = sizeof to;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (sendmsg(fd, &mh, 0) < 0) {
    // errno is saved first, because logging may overwrite it.
    int e = errno;
    ctLogError(role, "NL send error", e);
    return -e;
  }
  return 0;
}

int nlAckResult(const uint8_t* p, size_t n) {
  if (n < 16) return -EINVAL;
  nlmsghdr nh;
  memcpy(&nh, p, sizeof nh);
  if (nh.nlmsg_len < 16 || n < nh.nlmsg_len) return -EINVAL;
  // An error message with code 0 is the kernel's acknowledgement. Any other message type counts as
  // success.
  if (nh.nlmsg_type != NLMSG_ERROR || n < 20) return 0;
  int32_t err;
  memcpy(&err, p + 16, 4);
  return err;
}

int nlReadAck(int fd, const char* role) {
  uint8_t buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) {
    int e = errno;
    // On a non-blocking socket, no answer yet is not treated as a failure.
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    ctLogError(role, "NETLINK recv", e);
    return -e;
  }
  return nlAckResult(buf, size_t(n));
}

unsigned nlReadMessages(const uint8_t* p, size_t n, const function<void(const NlMessage&)>& cb) {
  unsigned count = 0;
  while (n >= 16) {
    nlmsghdr nh;
    memcpy(&nh, p, sizeof nh);
    // The minimum of 20 covers the error code and the family byte read at offset 16 below.
    if (nh.nlmsg_len > n || nh.nlmsg_len < 20) break;
    size_t step = NLMSG_ALIGN(nh.nlmsg_len);
    NlMessage m{NlMessage::ERROR};
    bool take = false;
    uint16_t type = nh.nlmsg_type;
    if (type == NLMSG_ERROR) {
      int32_t e;
      memcpy(&e, p + 16, 4);
      m.error = e;
      take = true;
    } else if (type == NLMSG_DONE) {
      m.kind = NlMessage::DONE;
      take = true;
    } else if (type > 0xff && type < 0x300) {
      // Types 0x200 to 0x2ff concern expectations and 0x100 to 0x1ff entries. The low byte tells
      // new or update (0) from delete (2); other values are stepped over and not counted.
      bool exp = type >= 0x200;
      unsigned low = type & 0xff;
      bool created = (nh.nlmsg_flags & 0x600) != 0;
      if (low == 0) {
        m.kind = exp ? (created ? NlMessage::EXP_NEW : NlMessage::EXP_UPDATE)
                     : (created ? NlMessage::CT_NEW : NlMessage::CT_UPDATE);
        take = true;
      } else if (low == 2) {
        m.kind = exp ? NlMessage::EXP_DELETE : NlMessage::CT_DELETE;
        take = true;
      }
      m.family = p[16];
      m.attrs = p + 20;
      m.len = nh.nlmsg_len - 20;
    }
    if (take) {
      cb(m);
      ++count;
    }
    // The step is rounded up to 4, so a length of 37 advances 40, and an unpadded last message
    // ends the walk here.
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return count;
}

}  // namespace vrrp

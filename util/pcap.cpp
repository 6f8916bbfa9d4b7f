/*
 * Appends messages to a pcap file and reads such files back record by record. The writers build
 * the bytes in front of or around a payload and end in writeRecord, which adds the record header
 * and, on an empty file, the file header. For reading, init must come first: it learns byte order,
 * time precision and link type from the file header, and getPacket relies on that state.
 * getWiresharkUpperPacket hands a record to pcapParseUpperPdu, which walks the tags writePcap lays
 * down. A failed read closes the reader, and later calls yield invalid packets.
 */
#include "util/pcap.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "platform/qmsg/util.h"

namespace {

const uint32_t kMagicMicro = 0xA1B2C3D4u;
const uint32_t kMagicNano = 0xA1B23C4Du;
const uint32_t kSnapLen = 131072;
// Record header and tags of an exported PDU must fit this area.
const unsigned kHeaderArea = 256;
// The bus message's flat form with its length in front must fit 16 bits
// after the chunk framing.
const unsigned kMaxFlat = 65278;
// The reader refuses records longer than this or the file's snapshot length.
const uint32_t kMaxRecord = 262144;

void be16(unsigned char*& p, unsigned v) {
  *p++ = (unsigned char)(v >> 8);
  *p++ = (unsigned char)v;
}

void be32(unsigned char*& p, uint32_t v) {
  *p++ = (unsigned char)(v >> 24);
  *p++ = (unsigned char)(v >> 16);
  *p++ = (unsigned char)(v >> 8);
  *p++ = (unsigned char)v;
}

unsigned getBe16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }

// The file header when the file is empty, then the record header with the
// clock's time stamp, then `head` bytes of tags or cooked header, then the
// payload, in one write.
int writeRecord(int fd, unsigned linkType, clockid_t clock, const unsigned char* head, unsigned headLen,
                const void* data, unsigned len) {
  if (fd < 0) return -1;
  unsigned char hdr[24 + 16];
  unsigned char* p = hdr;
  // The seek makes the write append and also tells whether the file is still empty. A descriptor
  // that cannot seek gives -1 and so gets no file header.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end == 0) {
    be32(p, kMagicNano);
    be16(p, 2);
    be16(p, 4);
    be32(p, 0);
    be32(p, 0);
    be32(p, kSnapLen);
    be32(p, linkType);
  }
  timespec ts;
  clock_gettime(clock, &ts);
  uint32_t caplen = headLen + len;
  be32(p, uint32_t(ts.tv_sec));
  be32(p, uint32_t(ts.tv_nsec));
  // Captured and original length are equal because nothing is cut off. Both count the tags or
  // cooked header too: 44 bytes of tags and 100 of payload give 144.
  be32(p, caplen);
  be32(p, caplen);
  iovec iov[3] = {{hdr, size_t(p - hdr)}, {const_cast<unsigned char*>(head), headLen}, {const_cast<void*>(data), len}};
  size_t total = iov[0].iov_len + headLen + len;
  ssize_t n;
  do n = writev(fd, iov, 3);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (size_t(n) != total) return -1;
  return int(len);
}

// Tag, length and value of one exported-PDU option.
bool tag(unsigned char*& p, unsigned char* end, unsigned t, const void* v, unsigned n) {
  // Checked before the first byte is stored, so a tag that does not fit leaves p where it was.
  if (unsigned(end - p) < 4 + n) return false;
  be16(p, t);
  be16(p, n);
  if (n) memcpy(p, v, n);
  p += n;
  return true;
}

bool addrTag(unsigned char*& p, unsigned char* end, const Prfx& a, unsigned tag4, unsigned tag6) {
  if (a.afi() == Prfx::AFI_IP) return tag(p, end, tag4, a.addrBytes(), 4);
  if (a.afi() == Prfx::AFI_IP6) return tag(p, end, tag6, a.addrBytes(), 16);
  return true;
}

}  // namespace

int writePcap(int fd, string_view proto, const void* data, unsigned len, const Prfx& src, const Prfx& dst) {
  if (fd < 0) return -1;
  // This is 240 bytes. Two IPv6 addresses take 20 each and the end tag 4, which leaves 192 for the
  // protocol name after its own 4-byte tag header.
  unsigned char tags[kHeaderArea - 16];
  unsigned char* p = tags;
  unsigned char* end = tags + sizeof tags;
  if (!tag(p, end, 12, proto.data(), unsigned(proto.size())) || !addrTag(p, end, src, 20, 22) ||
      !addrTag(p, end, dst, 21, 23) || !tag(p, end, 0, nullptr, 0))
    return -1;
  return writeRecord(fd, PCAP_LINKTYPE_UPPER_PDU, CLOCK_REALTIME, tags, unsigned(p - tags), data, len);
}

int writePcapRtnl(int fd, const void* data, unsigned len) {
  // Linux cooked header: packet type 0, ARPHRD_NETLINK, no address, protocol 0.
  unsigned char cooked[16];
  unsigned char* p = cooked;
  be16(p, 0);
  be16(p, 824);
  be16(p, 0);
  memset(p, 0, 8);
  p += 8;
  be16(p, 0);
  return writeRecord(fd, PCAP_LINKTYPE_NETLINK, CLOCK_BOOTTIME, cooked, sizeof cooked, data, len);
}

int writePcapZlmsg(int fd, const zl::message& m) {
  if (fd < 0) return -1;
  vector<unsigned char> flat;
  flat.resize(65536);
  int n = m.flatten(flat.data() + 2, 65536 - 2);
  if (n < 0 || unsigned(n) > kMaxFlat) return -1;
  flat[0] = (unsigned char)(n >> 8);
  flat[1] = (unsigned char)n;
  unsigned total = unsigned(n) + 2;
  vector<unsigned char> framed;
  framed.reserve(total + 2 * ((total + 254) / 255));
  // Each chunk is its length, a byte of 1 and up to 255 bytes of data. A flat form of 300 bytes
  // makes total 302, hence chunks of 255 and 47 and 306 framed bytes, just what was reserved.
  for (unsigned off = 0; off < total; off += 255) {
    unsigned chunk = total - off < 255 ? total - off : 255;
    framed.push_back((unsigned char)chunk);
    framed.push_back(1);
    framed.insert(framed.end(), flat.data() + off, flat.data() + off + chunk);
  }
  return writePcap(fd, "kavoni", framed.data(), unsigned(framed.size()), Prfx(), Prfx());
}

// --- reader ----------------------------------------------------------------------

void PcapReader::stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool PcapReader::readAll(void* buf, unsigned n) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  // One read may deliver less than asked. End of file is a failure even after some bytes, so a
  // cut-off record ends the reading just as the real end does.
  while (n > 0) {
    ssize_t r = read(fd_, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= unsigned(r);
  }
  return true;
}

void PcapReader::init(int fd) {
  stop();
  fd_ = fd;
  if (fd_ < 0) return;
  uint32_t h[6];
  if (!readAll(h, sizeof h)) return stop();
  // The magic is compared in host order, so swap_ means that the file's byte order differs from
  // the host's, not that it is big-endian.
  switch (h[0]) {
    case kMagicMicro: swap_ = false, nsec_ = false; break;
    case __builtin_bswap32(kMagicMicro): swap_ = true, nsec_ = false; break;
    case kMagicNano: swap_ = false, nsec_ = true; break;
    case __builtin_bswap32(kMagicNano): swap_ = true, nsec_ = true; break;
    default: return stop();
  }
  // The major version: the first 16-bit field after the magic.
  uint16_t major;
  memcpy(&major, reinterpret_cast<const unsigned char*>(h) + 4, 2);
  if (swap_) major = __builtin_bswap16(major);
  if (major != 2) return stop();
  snaplen_ = word(h[4]);
  uint32_t lt = word(h[5]);
  linktype_ = lt & 0x0FFFFFFFu;
  // Bit 28 tells whether the top three bits hold a length: 0x500000FC gives link type 252 and fcs_
  // 2.
  fcs_ = (lt & 0x10000000u) ? (lt >> 29) & 7 : 0;
}

void PcapReader::init(const string& name) {
  string path = lookupUserFile(name);
  if (path.empty()) return stop();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stop();
  init(fd);
}

PcapPacket PcapReader::getPacket() {
  PcapPacket pkt;
  if (fd_ < 0) return pkt;
  uint32_t h[4];
  if (!readAll(h, sizeof h)) {
    stop();
    return pkt;
  }
  pkt.sec = word(h[0]);
  uint32_t frac = word(h[1]);
  pkt.nsec = nsec_ ? frac : frac * 1000;
  uint32_t caplen = word(h[2]);
  pkt.origLen = word(h[3]);
  uint32_t limit = snaplen_ > kMaxRecord ? snaplen_ : kMaxRecord;
  if (caplen > limit) {
    stop();
    return pkt;
  }
  // Grown as the bytes arrive, so a length the file does not hold costs no
  // more memory than the file has.
  for (uint32_t have = 0; have < caplen;) {
    // A caplen of 150000 is read in steps of 65536, 65536 and 18928 bytes.
    uint32_t step = caplen - have < 65536 ? caplen - have : 65536;
    pkt.data.resize(have + step);
    if (!readAll(pkt.data.data() + have, step)) {
      pkt.data.clear();
      stop();
      return pkt;
    }
    have += step;
  }
  pkt.valid = true;
  return pkt;
}

bool pcapParseUpperPdu(PcapUpperPacket& out) {
  const vector<unsigned char>& d = out.pkt.data;
  unsigned off = 0, size = unsigned(d.size());
  // The subtraction cannot wrap: n is checked against the remaining bytes before off moves past
  // the value.
  while (size - off >= 4) {
    unsigned t = getBe16(d.data() + off), n = getBe16(d.data() + off + 2);
    off += 4;
    if (n > size - off) return false;
    const unsigned char* v = d.data() + off;
    switch (t) {
      case 0: {
        // Copied out first because d refers to out.pkt.data, which the next line replaces. The
        // payload starts right after the end tag's four header bytes.
        vector<unsigned char> payload(d.data() + off, d.data() + size);
        out.pkt.data = std::move(payload);
        return true;
      }
      case 12: out.proto = string(reinterpret_cast<const char*>(v), n); break;
      case 20:
      case 21:
        if (n == 4) {
          uint32_t a;
          memcpy(&a, v, 4);
          (t == 20 ? out.src : out.dst) = Prfx::ip4(a, 32);
        }
        break;
      case 22:
      case 23:
        if (n == 16) {
          IPAddr6 a;
          memcpy(a.b, v, 16);
          (t == 22 ? out.src : out.dst) = Prfx::ip6(a, 128);
        }
        break;
      default: break;
    }
    off += n;
  }
  return false;
}

PcapUpperPacket PcapReader::getWiresharkUpperPacket() {
  PcapUpperPacket up;
  bool upper = linktype_ == PCAP_LINKTYPE_UPPER_PDU;
  up.pkt = getPacket();
  if (!up.pkt.valid) return up;
  // A record of another link type is consumed but comes back invalid. The reader stays open then,
  // as after bad tags, so isOpen tells a bad record from the end of the file.
  up.pkt.valid = upper && pcapParseUpperPdu(up);
  return up;
}

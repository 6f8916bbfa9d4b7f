/*
 * Reads a pcap file record by record through one 64 KiB buffer. Both ways of opening end in
 * readHeader, which checks the magic; next then takes a 16-byte record header and its frame from
 * the same buffer, so records come strictly in file order. A failed read closes the descriptor,
 * and next returns false until another file is opened.
 */
#include "services/packetgen/pcap_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"

namespace pgen {

namespace {
const size_t READ_PIECE = 65536;
}  // namespace

bool PcapReader::open(const string& path) {
  close();
  name_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cout << "pcap reader: " << path << " could not open" << endl;
    return false;
  }
  fd_ = fd;
  return readHeader();
}

// The reader owns fd from here on: close() closes it, also when the header is refused.
bool PcapReader::openFd(int fd, const string& name) {
  close();
  name_ = name;
  fd_ = fd;
  return readHeader();
}

void PcapReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pos_ = end_ = 0;
}

bool PcapReader::readAll(void* buf, unsigned len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  if (buf_.empty()) buf_.resize(READ_PIECE);
  while (len) {
    // Refilled only once used up, so a request may span several pieces.
    if (pos_ == end_) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos_ = 0;
      end_ = size_t(n);
    }
    size_t n = end_ - pos_ < len ? end_ - pos_ : len;
    if (p) {
      memcpy(p, buf_.data() + pos_, n);
      p += n;
    }
    pos_ += n;
    len -= unsigned(n);
  }
  return true;
}

bool PcapReader::readHeader() {
  unsigned char head[24];
  if (!readAll(head, sizeof head)) {
    cout << "pcap reader: " << name_ << " not long enough header" << endl;
    close();
    return false;
  }
  uint32_t magic;
  memcpy(&magic, head, 4);
  if (magic != PCAP_MAGIC) {
    cout << "pcap reader: " << name_ << " bad magic" << endl;
    close();
    return false;
  }
  return true;
}

bool PcapReader::next(PcapRecordHeader& h, unsigned char* frame, uint32_t& len) {
  if (fd_ < 0) {
    cout << "pcap reader: no fd" << endl;
    return false;
  }
  uint32_t raw[4];
  if (!readAll(raw, sizeof raw)) {
    close();
    cout << "pcap reader: " << fd_ << " no packet header" << endl;
    return false;
  }
  h.sec = raw[0];
  h.usec = raw[1];
  h.caplen = raw[2];
  h.wirelen = raw[3];
  // With caplen 3000, 2048 bytes go to frame and 952 are skipped, which leaves the buffer at the
  // next record header.
  uint32_t take = h.caplen < PCAP_FRAME_MAX ? h.caplen : PCAP_FRAME_MAX;
  if (!readAll(frame, take)) {
    close();
    cout << "pcap reader: " << fd_ << " not enough read" << endl;
    return false;
  }
  if (h.caplen > take && !readAll(nullptr, h.caplen - take)) {
    close();
    cout << "pcap reader: " << fd_ << " not enough read" << endl;
    return false;
  }
  len = h.wirelen < PCAP_FRAME_MAX ? h.wirelen : PCAP_FRAME_MAX;
  // Clears up to PCAP_FRAME_MAX, not just to len, so frame must have room for that many bytes.
  if (len > take) memset(frame + take, 0, PCAP_FRAME_MAX - take);
  return true;
}

}  // namespace pgen

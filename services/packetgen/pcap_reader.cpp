#include "services/packetgen/pcap_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"

namespace pgen {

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

bool PcapReader::openFd(int fd, const string& name) {
  close();
  name_ = name;
  fd_ = fd;
  return readHeader();
}

void PcapReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PcapReader::readAll(void* buf, unsigned len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  unsigned got = 0;
  while (got < len) {
    ssize_t n = ::read(fd_, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += unsigned(n);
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
  uint32_t take = h.caplen < PCAP_FRAME_MAX ? h.caplen : PCAP_FRAME_MAX;
  if (!readAll(frame, take)) {
    close();
    cout << "pcap reader: " << fd_ << " not enough read" << endl;
    return false;
  }
  if (h.caplen > take && lseek(fd_, off_t(h.caplen - take), SEEK_CUR) < 0) {
    // Not seekable: read the rest away.
    unsigned char skip[512];
    uint32_t left = h.caplen - take;
    while (left) {
      unsigned n = left < sizeof skip ? left : unsigned(sizeof skip);
      if (!readAll(skip, n)) {
        close();
        cout << "pcap reader: " << fd_ << " not enough read" << endl;
        return false;
      }
      left -= n;
    }
  }
  len = h.wirelen < PCAP_FRAME_MAX ? h.wirelen : PCAP_FRAME_MAX;
  if (len > take) memset(frame + take, 0, PCAP_FRAME_MAX - take);
  return true;
}

}  // namespace pgen

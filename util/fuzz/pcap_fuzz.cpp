// The pcap reader over any bytes: every record read, exported-PDU tags
// parsed when the file says so.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "util/pcap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("pcap", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  PcapReader r;
  r.init(fd);
  for (int i = 0; i < 10000 && r.isOpen(); ++i) {
    if (r.linkType() == PCAP_LINKTYPE_UPPER_PDU) {
      if (!r.getWiresharkUpperPacket().pkt.valid && !r.isOpen()) break;
    } else if (!r.getPacket().valid) {
      break;
    }
  }
  return 0;
}

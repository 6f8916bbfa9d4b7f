// libFuzzer target: the pcap reader over arbitrary file bytes, record by
// record, as the replay reads them.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "services/packetgen/pcap_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("pcap", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  pgen::PcapReader reader;
  if (!reader.openFd(fd, "fuzz")) return 0;
  static unsigned char frame[pgen::PCAP_FRAME_MAX];
  pgen::PcapRecordHeader h;
  uint32_t len = 0;
  for (unsigned i = 0; i < 100000 && reader.next(h, frame, len); ++i) {
    if (len > pgen::PCAP_FRAME_MAX) __builtin_trap();
  }
  return 0;
}

// Classic pcap files (native byte order, microsecond stamps) read record by
// record for replay. Anything else (nanosecond stamps, the other byte
// order, pcapng) ends with " bad magic".
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"

namespace pgen {

const uint32_t PCAP_MAGIC = 0xa1b2c3d4u;
const unsigned PCAP_FRAME_MAX = 2048;

struct PcapRecordHeader {
  uint32_t sec = 0, usec = 0, caplen = 0, wirelen = 0;
};

class PcapReader {
 public:
  ~PcapReader() { close(); }

  // Opens the file and reads its header; false (logged, closed) when it
  // cannot be opened, is shorter than a header or has another magic.
  bool open(const string& path);
  // Takes an open descriptor (tests, fuzzing) and reads the header.
  bool openFd(int fd, const string& name);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Reads the next record: its header, at most PCAP_FRAME_MAX captured
  // bytes into frame (the rest skipped) and the frame length to send,
  // min(wire length, PCAP_FRAME_MAX), with the bytes past the captured ones
  // zero. False at the end of the file or on a short record (logged, file
  // closed).
  bool next(PcapRecordHeader& h, unsigned char* frame, uint32_t& len);

 private:
  bool readHeader();
  // Takes len bytes from the file through the read buffer (buf null: the
  // bytes are skipped); false at the end of the file.
  bool readAll(void* buf, unsigned len);

  int fd_ = -1;
  string name_;
  // The file is read in large pieces: a syscall per record field would
  // cost more than sending the frame.
  vector<unsigned char> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace pgen

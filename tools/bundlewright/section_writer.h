// Sections of the support file.
//
//   "--BEGIN OMBRELIX DIAGOUT SECTION" CR LF
//   armoured run of: name, NUL, one complete zlib stream of the content
//   "--END OMBRELIX DIAGOUT SECTION" CR LF
//
// Every section that is begun gets its end marker, also when encoding the
// name or compressing fails: a compression error ends the section's stream
// where it is (the armoured run is finished, the end marker written, the
// compressor released once), and the next section starts clean. Memory is
// bounded by the three 4096-byte buffers whatever a section holds.
#pragma once

#include <stddef.h>
#include <zlib.h>

#include "tools/bundlewright/armour.h"
#include "tools/bundlewright/file_out.h"

namespace bw {

class SectionWriter {
 public:
  enum { STAGE = 4096, STAGE_HIGH = 3968, ZOUT = 4096 };
  typedef int (*DeflateFn)(z_stream* strm, int flush);

  explicit SectionWriter(int fd);
  ~SectionWriter();

  SectionWriter(const SectionWriter&) = delete;
  SectionWriter& operator=(const SectionWriter&) = delete;

  // Writes "." to standard output, ends the open section, and starts a new
  // one at the end of the file. False when a write failed on the way or the
  // section could not be opened (isOpen() tells which); a begin marker whose
  // name did not follow, or whose compressor did not start, gets its end
  // marker all the same.
  bool beginSection(const char* name);
  // Adds content to the open section; false when compression failed (the
  // section is then ended). Nothing happens without an open section.
  bool append(const void* data, size_t len);
  bool appendLine(const char* text, size_t len);
  bool appendLine(const char* text);
  // Ends the open section (if any).
  bool endSection();

  bool isOpen() const { return open_; }
  // Some write to the file failed.
  bool writeFailed() const { return out_.failed(); }
  // A compressor could not be started.
  bool initFailed() const { return initFailed_; }

  // Tests replace deflate (to make it fail) and write.
  void setDeflateFn(DeflateFn fn) { deflate_ = fn; }
  FileOut& out() { return out_; }
  // Bytes in and out of the last compressor.
  unsigned long totalIn() const { return totalIn_; }
  unsigned long totalOut() const { return totalOut_; }

 private:
  bool compress(int flush);
  bool drain();
  // Ends the armoured run and writes the end marker.
  bool closeMarker();
  void zerror();

  FileOut out_;
  Armour armour_;
  z_stream z_;
  bool open_ = false;
  bool initFailed_ = false;
  unsigned char stage_[STAGE];
  size_t staged_ = 0;
  unsigned char zout_[ZOUT];
  unsigned long totalIn_ = 0;
  unsigned long totalOut_ = 0;
  DeflateFn deflate_ = nullptr;
};

}  // namespace bw

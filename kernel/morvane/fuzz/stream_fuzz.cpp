// The stream check with the builder behind it: any record the check accepts
// must build frames of every drawn length without touching a byte outside
// the frame (each frame lives in a heap block of exactly its length).
// Input: 4 bytes frame limit, then the 976-byte record (short input is
// zero-padded).
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane_build.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t limit = 0;
  morvane_build_stream s;
  memset(&s, 0, sizeof(s));
  if (size >= 4) {
    memcpy(&limit, data, 4);
    data += 4;
    size -= 4;
  }
  limit %= 9100;  // the largest frame an interface would take
  memcpy(&s.params, data, size < sizeof(s.params) ? size : sizeof(s.params));
  const char* why = nullptr;
  if (morvane_stream_check(&s.params, limit, 14, &why) != 0) return 0;
  if (!morvane_packet_builder_init(&s)) __builtin_trap();  // the check allowed too many writers
  morvane_rng rng;
  morvane_rng_seed(&rng, size);
  s.tx_seq = 1;
  s.seq_check = 1;
  for (int i = 0; i < 4; i++) {
    uint32_t len = morvane_frame_len(&s, &rng);
    if (len < s.params.min_len || (s.params.max_len > s.params.min_len && len >= s.params.max_len)) __builtin_trap();
    std::vector<uint8_t>* f = new std::vector<uint8_t>(len);
    morvane_write_frame(&s, &rng, f->data(), len);
    if (s.params.footer && len >= MORVANE_FOOTER_LEN) {
      uint32_t covered = (uint32_t(f->data()[len - 10]) << 8) | f->data()[len - 9];
      if (covered && covered <= len) (void)morvane_footer_csum(f->data(), len, covered);
    }
    delete f;
  }
  morvane_packet_builder_cleanup(&s);
  return 0;
}

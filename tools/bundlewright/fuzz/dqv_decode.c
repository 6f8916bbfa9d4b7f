/*
 * Reads a support file strictly from front to back, one section at a time. The lines between the
 * markers are joined into run, decode_run turns them into raw, and the part after the name's NUL
 * is inflated and passed to the callback. The first fault stops the walk, but sections before it
 * have already been reported. An empty file succeeds with no sections.
 */
#include "dqv_decode.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static const char kBegin[] = "--BEGIN OMBRELIX DIAGOUT SECTION";
static const char kEnd[] = "--END OMBRELIX DIAGOUT SECTION";

static int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* One line from *pos: its start and length, without CR LF; -1 at the end
 * or when the line does not end in CR LF. */
static int next_line(const unsigned char* f, size_t len, size_t* pos, const unsigned char** line, size_t* n) {
  size_t s = *pos;
  if (s >= len) return -1;
  size_t i = s;
  while (i < len && f[i] != '\r' && f[i] != '\n') i++;
  if (i + 1 >= len || f[i] != '\r' || f[i + 1] != '\n') return -2;
  *line = f + s;
  *n = i - s;
  *pos = i + 2;
  return 0;
}

static int decode_run(const unsigned char* text, size_t n, unsigned char* out, size_t* out_len) {
  unsigned pending = 0, count = 0, pads = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '=') {
      pads++;
      continue;
    }
    /* Padding may only stand at the end. */
    if (pads) return -1;
    int v = value_of(text[i]);
    if (v < 0) return -1;
    /* New bits go above those still pending. "BE" is 1 and 4: pending becomes 1 + (4 << 6) = 257,
       which gives byte 0x01 and leaves 1 in four bits. */
    pending |= (unsigned)v << count;
    count += 6;
    while (count >= 8) {
      out[o++] = (unsigned char)(pending & 0xff);
      pending >>= 8;
      count -= 8;
    }
  }
  /* Bits left over must be zero, and the length with padding a multiple of four. */
  if (pending || n % 4 || pads > 2) return -1;
  *out_len = o;
  return 0;
}

int dqv_decode(const unsigned char* f, size_t len, dqv_section_fn fn, void* ctx) {
  size_t pos = 0;
  int rc = 0;
  /* Joined lines and decoded bytes are both no longer than the file; the extra byte avoids a
     zero-size request. */
  unsigned char* run = malloc(len + 1);
  unsigned char* raw = malloc(len + 1);
  if (!run || !raw) {
    free(run);
    free(raw);
    return -1;
  }
  while (pos < len) {
    const unsigned char* line;
    size_t n;
    if (next_line(f, len, &pos, &line, &n) || n != sizeof kBegin - 1 || memcmp(line, kBegin, n)) {
      rc = -1;
      break;
    }
    size_t run_len = 0;
    int ended = 0, last_short = 0;
    while (next_line(f, len, &pos, &line, &n) == 0) {
      if (n == sizeof kEnd - 1 && memcmp(line, kEnd, n) == 0) {
        ended = 1;
        break;
      }
      if (n == 0 || n > 76 || last_short) {
        rc = -1;
        break;
      }
      /* Only the last line may be under 76 characters; another text line after it is a fault. */
      if (n < 76) last_short = 1;
      memcpy(run + run_len, line, n);
      run_len += n;
    }
    /* The line loop also stops when the input runs out, so ended tells a closed section from a cut
       one. */
    if (rc || !ended) {
      rc = -1;
      break;
    }
    size_t raw_len = 0;
    if (decode_run(run, run_len, raw, &raw_len)) {
      rc = -1;
      break;
    }
    unsigned char* nul = memchr(raw, 0, raw_len);
    if (!nul) {
      rc = -1;
      break;
    }
    size_t name_len = (size_t)(nul - raw);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
      rc = -1;
      break;
    }
    size_t cap = 4096, got = 0;
    unsigned char* content = malloc(cap);
    z.next_in = nul + 1;
    z.avail_in = (uInt)(raw_len - name_len - 1);
    int zr = Z_OK;
    while (content && zr == Z_OK) {
      /* inflate needs room on each call, so a full buffer doubles first. Truncated input ends the
         loop with a code other than Z_OK. */
      if (got == cap) {
        unsigned char* bigger = realloc(content, cap * 2);
        if (!bigger) break;
        content = bigger;
        cap *= 2;
      }
      z.next_out = content + got;
      z.avail_out = (uInt)(cap - got);
      zr = inflate(&z, Z_NO_FLUSH);
      got = cap - z.avail_out;
    }
    /* Bytes left after the end of the stream count as a fault too. */
    int whole = zr == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!content || !whole) {
      free(content);
      rc = -1;
      break;
    }
    /* The content is freed and raw reused after this call, so the callback must copy what it
       keeps. */
    fn(ctx, (const char*)raw, name_len, content, got);
    free(content);
  }
  free(run);
  free(raw);
  return rc;
}

// The object file: a packed 44-byte record, four length-prefixed strings
// (key, reason phrase, ETag, Content-Type), the stored header text, the body.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "services/velcache/cache.h"

namespace {

// Turns an object's record, strings and header text into the bytes that open its file, and reads
// them back. The record is copied raw and each string follows a four-byte length in the machine's
// own byte order. Decoding walks the same order and answers 0, -1 for invalid data, or the number
// of bytes needed to get further, which readCacheObject uses to read a longer start of the file.
// The body begins where the header text ends.
void putString(string& out, const string& s) {
  uint32_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(s);
}

// Reads one string at *pos; 0 done, -1 invalid, >0 bytes needed.
long getString(const char* data, size_t len, size_t* pos, string* out) {
  if (*pos + 4 > len) return long(*pos + 4);
  uint32_t n;
  memcpy(&n, data + *pos, 4);
  // Checked before the length is used, so a broken one cannot demand a huge read.
  if (n > CACHE_MAX_STRING) return -1;
  if (*pos + 4 + n > len) return long(*pos + 4 + n);
  out->assign(data + *pos + 4, n);
  *pos += 4 + n;
  return 0;
}

}  // namespace

string encodeCacheObject(const CacheMeta& meta, const string& key, const string& reason, const string& etag,
                         const string& contentType, const string& headerText) {
  CacheMeta m = meta;
  // Set on a copy from the real text; the caller's value is ignored.
  m.storedHeaderSize = int32_t(headerText.size());
  string out;
  out.reserve(sizeof m + 16 + key.size() + reason.size() + etag.size() + contentType.size() + headerText.size());
  out.append(reinterpret_cast<const char*>(&m), sizeof m);
  putString(out, key);
  putString(out, reason);
  putString(out, etag);
  putString(out, contentType);
  out.append(headerText);
  return out;
}

// A positive answer is only a lower bound, as later lengths are not yet known: with 60 bytes of a
// file whose key has 30, it is 44 + 4 + 30 = 78. Unless the answer is 0, the head may be partly
// filled.
long decodeCacheObject(const char* data, size_t len, CacheObjectHead* out) {
  if (len < sizeof(CacheMeta)) return long(sizeof(CacheMeta));
  memcpy(&out->meta, data, sizeof(CacheMeta));
  size_t pos = sizeof(CacheMeta);
  string* fields[4] = {&out->key, &out->reason, &out->etag, &out->contentType};
  for (string* f : fields) {
    long r = getString(data, len, &pos, f);
    if (r != 0) return r;
  }
  int32_t hs = out->meta.storedHeaderSize;
  if (hs < 0 || uint32_t(hs) > CACHE_MAX_STRING) return -1;
  if (pos + uint32_t(hs) > len) return long(pos + uint32_t(hs));
  out->headerText.assign(data + pos, uint32_t(hs));
  // The stored text always ends the header.
  if (hs < 4 || memcmp(data + pos + hs - 4, "\r\n\r\n", 4) != 0) return -1;
  out->bodyOffset = uint32_t(pos + uint32_t(hs));
  if (out->meta.contentLength < -1) return -1;
  return 0;
}

int readCacheObject(int fd, CacheObjectHead* head, string* read, bool* whole) {
  const size_t step = 8192;
  string local;
  string& buf = read ? *read : local;
  size_t want = step;
  // Four strings and the header text: a few rounds at most.
  for (int round = 0; round < 8; ++round) {
    buf.resize(unsigned(want));
    ssize_t n = pread(fd, buf.data(), want, 0);
    if (n < 0) return -1;
    long r = decodeCacheObject(buf.data(), size_t(n), head);
    if (r == 0) {
      buf.resize(unsigned(n));
      // Only a short read proves the end was reached; a file of exactly 8192 bytes is not reported
      // as whole.
      if (whole) *whole = size_t(n) < want;
      return 0;
    }
    // A short read means the file ends before its header does, so asking again cannot help.
    if (r < 0 || size_t(r) <= size_t(n) || size_t(n) < want) return -1;
    want = size_t(r) + step;
  }
  return -1;
}

// The dropped names include those serveCopy writes itself. The text starts without a line break
// because serveCopy ends its own last header with one.
string storedHeaderText(const HeaderList& headers) {
  static const char* const dropped[] = {"Set-Cookie", "Content-Length", "Content-Type", "Date", "Age", "Content-Range"};
  string out = "X-Cache: HIT";
  for (unsigned i = 0; i < headers.size(); ++i) {
    const HttpHeader& h = headers[i];
    bool drop = false;
    for (const char* d : dropped) drop = drop || strcasecmp(h.name.c_str(), d) == 0;
    // Hop-by-hop headers are gone already; what the proxy added for this
    // client is not part of the object.
    drop = drop || strcasecmp(h.name.c_str(), "Connection") == 0 || strcasecmp(h.name.c_str(), "Keep-Alive") == 0 ||
           strcasecmp(h.name.c_str(), "X-Cache") == 0 || strcasecmp(h.name.c_str(), "X-Cache-Lookup") == 0;
    if (drop) continue;
    out.append("\r\n");
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
  }
  // decodeCacheObject rejects a text without this blank line.
  out.append("\r\n\r\n");
  return out;
}

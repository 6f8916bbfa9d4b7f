#include "services/fetch/tftp_packet.h"

#include <string.h>

namespace fetch {

static unsigned be16(const char* p) {
  return (unsigned(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
}

static void put16(string& out, unsigned v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

// The NUL-terminated text at buf[*pos]; false when no NUL comes before len.
static bool takeText(const char* buf, unsigned len, unsigned* pos, string* out) {
  const void* nul = memchr(buf + *pos, 0, len - *pos);
  if (!nul) return false;
  unsigned end = unsigned(static_cast<const char*>(nul) - buf);
  out->assign(buf + *pos, end - *pos);
  *pos = end + 1;
  return true;
}

bool parseTftpPacket(const char* buf, unsigned len, TftpPacket* out) {
  *out = TftpPacket();
  if (len < 2) return false;
  out->opcode = be16(buf);
  switch (out->opcode) {
    case TFTP_DATA:
      if (len < 4) return false;
      out->block = be16(buf + 2);
      out->data = buf + 4;
      out->dataLen = len - 4;
      return true;
    case TFTP_ACK:
      if (len < 4) return false;
      out->block = be16(buf + 2);
      return true;
    case TFTP_ERROR: {
      if (len < 4) return false;
      out->errorCode = be16(buf + 2);
      unsigned pos = 4;
      return takeText(buf, len, &pos, &out->errorText);
    }
    case TFTP_OACK: {
      unsigned pos = 2;
      while (pos < len) {
        string name, value;
        if (!takeText(buf, len, &pos, &name)) return false;
        if (pos >= len || !takeText(buf, len, &pos, &value)) return false;
        out->optionNames.push_back(name);
        out->optionValues.push_back(value);
      }
      return true;
    }
    default:
      return true;
  }
}

static bool equalsNoCase(const string& a, const char* b) {
  unsigned n = unsigned(strlen(b));
  if (a.size() != n) return false;
  for (unsigned i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool tftpBlockSizeOption(const TftpPacket& p, unsigned* size, bool* valid) {
  for (unsigned i = 0; i < p.optionNames.size(); ++i) {
    if (!equalsNoCase(p.optionNames[i], "blksize")) continue;
    const string& v = p.optionValues[i];
    uint64_t n = 0;
    bool ok = !v.empty() && v.size() <= 6;
    for (unsigned k = 0; ok && k < v.size(); ++k) {
      if (v[k] < '0' || v[k] > '9')
        ok = false;
      else
        n = n * 10 + unsigned(v[k] - '0');
    }
    ok = ok && n >= kTftpMinBlockSize && n <= kTftpMaxBlockSize;
    *valid = ok;
    *size = ok ? unsigned(n) : 0;
    return true;
  }
  return false;
}

string tftpReadRequest(const string& path, bool ascii, unsigned blockSize) {
  string out;
  put16(out, TFTP_RRQ);
  out.append(path);
  out.push_back('\0');
  out.append(ascii ? "netascii" : "octet");
  out.push_back('\0');
  out.append("blksize");
  out.push_back('\0');
  out.append(to_string(blockSize));
  out.push_back('\0');
  return out;
}

string tftpAck(unsigned block) {
  string out;
  put16(out, TFTP_ACK);
  put16(out, block & 0xffff);
  return out;
}

string tftpError(unsigned code, const string& text) {
  string out;
  put16(out, TFTP_ERROR);
  put16(out, code);
  out.append(text);
  out.push_back('\0');
  return out;
}

}  // namespace fetch

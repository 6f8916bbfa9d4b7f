// Base64 (RFC 4648, standard alphabet).
#include "platform/qmsg/util.h"

namespace zl {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

string base64Encode(const void* data, unsigned len) {
  const unsigned char* b = static_cast<const unsigned char*>(data);
  string out;
  out.reserve((len + 2) / 3 * 4);
  unsigned i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes make 24 bits, cut from the top into four 6-bit digits: "Man" is 0x4d616e, digits
    // 19, 22, 5 and 46, so "TWFu".
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The one or two bytes left over are filled up with zero bits and the group with '=': "M" gives
  // "TQ==", "Ma" gives "TWE=".
  if (len - i == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

string base64Encode(const vector<unsigned char>& bytes) { return base64Encode(bytes.data(), unsigned(bytes.size())); }
string base64Encode(const string& bytes) { return base64Encode(bytes.data(), bytes.size()); }

static int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Spaces, tabs and line ends are skipped anywhere and padding may be left out, so "TWE" and "TWE="
// both give "Ma". On failure out is empty, never half filled.
bool base64Decode(const char* text, unsigned len, vector<unsigned char>& out) {
  out.clear();
  out.reserve(len / 4 * 3 + 3);
  uint32_t acc = 0;
  unsigned digits = 0;  // digits in the current group of four
  unsigned pad = 0;
  for (unsigned i = 0; i < len; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only closes a group of two or three digits.
      if (digits + pad < 2) goto bad;
      ++pad;
      if (digits + pad > 4) goto bad;
      continue;
    }
    int v = digitValue(c);
    if (v < 0 || pad) goto bad;  // no digits after padding
    acc = acc << 6 | unsigned(v);
    if (++digits == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      digits = 0;
    }
  }
  // Padding that is present must complete the group: "TQ=" has 2 + 1 characters and is refused.
  if (pad && digits + pad != 4) goto bad;
  // A lone digit carries 6 bits, too few for a byte.
  if (digits == 1) goto bad;
  // Two digits hold 12 bits, of which the top 8 are the byte: "TQ" gives 0x4d0, shifted by 4 to
  // 0x4d.
  if (digits == 2) {
    out.push_back(uint8_t(acc >> 4));
  } else if (digits == 3) {
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return true;
bad:
  out.clear();
  return false;
}

bool base64Decode(const string& text, vector<unsigned char>& out) {
  return base64Decode(text.data(), text.size(), out);
}

// Bad text and empty text both return an empty vector; only ok tells them apart.
vector<unsigned char> base64Decode(const string& text, bool* ok) {
  vector<unsigned char> out;
  bool good = base64Decode(text, out);
  if (ok) *ok = good;
  return out;
}

}  // namespace zl

/*
 * Turns script text into a list of answers and picks the answer for a call. The parser cuts the
 * text into lines and words, converts the numbers, and stores the bytes to write back in their
 * final order. The lookup then only compares the fields in script order, so specific lines must
 * stand before a '*' line for the same request.
 */
#include "platform/kstub/poe_script.h"

#include <stdlib.h>
#include <string.h>

namespace kstub {

namespace {

// Base 0 accepts 0x hex and decimal, and reads a leading 0 as octal: "010" is 8. Trailing
// characters make the word invalid.
bool number(const string& w, long long& v) {
  if (w.empty()) return false;
  char* end = nullptr;
  v = strtoll(w.c_str(), &end, 0);
  return end && *end == 0;
}

vector<string> words(const string& line) {
  vector<string> out;
  unsigned i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    unsigned s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > s) out.push_back(string(line.data() + s, i - s));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parsePoeScript(const string& text, vector<PoeAnswer>& out, unsigned* badLine) {
  unsigned lineNo = 0;
  unsigned i = 0;
  while (i < text.size()) {
    unsigned s = i;
    while (i < text.size() && text[i] != '\n') ++i;
    string line(text.data() + s, i - s);
    if (i < text.size()) ++i;
    ++lineNo;
    vector<string> w = words(line);
    // Skipped lines are counted already, so the reported number matches the file. words() yields
    // no empty word, which makes w[0][0] valid.
    if (w.empty() || w[0][0] == '#') continue;
    PoeAnswer a;
    long long v;
    if (w.size() < 3 || !number(w[0], v) || v < 0) goto bad;
    a.request = (unsigned long)v;
    if (w[1] != "*") {
      a.any = false;
      string sel = w[1];
      int slash = sel.find('/');
      if (slash >= 0) {
        if (!number(sel.substr(unsigned(slash) + 1), v)) goto bad;
        a.hasPreset = true;
        a.preset = int32_t(v);
        sel = sel.substr(0, unsigned(slash));
      }
      if (!number(sel, v) || v < 0) goto bad;
      a.index = uint32_t(v);
    }
    // Negative results stay within the errno range of Linux.
    if (!number(w[2], v) || v < -4095 || v > 0x7fffffff) goto bad;
    a.result = int(v);
    for (unsigned k = 3; k < w.size(); ++k) {
      if (w[k].size() > 4 && memcmp(w[k].data(), "hex:", 4) == 0) {
        const string& h = w[k];
        if ((h.size() - 4) % 2) goto bad;
        for (unsigned j = 4; j < h.size(); j += 2) {
          int hi = hexDigit(h[j]), lo = hexDigit(h[j + 1]);
          if (hi < 0 || lo < 0) goto bad;
          a.bytes.push_back((unsigned char)(hi * 16 + lo));
        }
        continue;
      }
      if (!number(w[k], v)) goto bad;
      uint32_t u = uint32_t(int32_t(v));
      // Lowest byte first: 258 becomes 02 01 00 00 and -2 becomes fe ff ff ff.
      for (int b = 0; b < 4; ++b) a.bytes.push_back((unsigned char)(u >> (8 * b)));
    }
    out.push_back(a);
    continue;
  bad:
    // Answers from earlier lines remain in out.
    if (badLine) *badLine = lineNo;
    return false;
  }
  return true;
}

const PoeAnswer* findPoeAnswer(const vector<PoeAnswer>& script, unsigned long request, bool buffer,
                               unsigned long value, const vector<unsigned char>& arg) {
  // An argument under 4 bytes keeps index 0, and any form but the 8-byte one keeps preset 0.
  uint32_t index = 0;
  int32_t preset = 0;
  if (!buffer) {
    index = uint32_t(value);
  } else if (arg.size() == 8) {
    index = arg[4];
    memcpy(&preset, arg.data(), 4);
  } else if (arg.size() >= 4) {
    memcpy(&index, arg.data(), 4);
  }
  // The result points into script and is valid only while that vector is unchanged.
  for (const PoeAnswer& a : script) {
    if (a.request != request) continue;
    if (!a.any && a.index != index) continue;
    if (a.hasPreset && a.preset != preset) continue;
    return &a;
  }
  return nullptr;
}

}  // namespace kstub

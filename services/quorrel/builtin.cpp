/*
 * Reads a peer key and a name from a small text file, line by line, and hands them over only as a
 * complete pair. A repeated line replaces the value before it, but one malformed key spoils the
 * whole file, even if a good one follows; both outputs are then emptied.
 */
#include "services/quorrel/builtin.h"

#include <stdio.h>
#include <string.h>

#include "platform/qmsg/root.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips trailing blanks and line ends.
void chop(char* s) {
  size_t n = strlen(s);
  while (n && (s[n - 1] == '\n' || s[n - 1] == '\r' || s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = 0;
}

}  // namespace

bool builtinLink(vector<unsigned char>& peerKey, string& name) {
  peerKey.clear();
  name.clear();
  string path = zl::rootPath("/zelu/etc/quorrel-builtin");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[512];
  bool haveKey = false, haveName = false, bad = false;
  while (fgets(line, sizeof line, f)) {
    chop(line);
    if (!line[0] || line[0] == '#') continue;
    if (strncmp(line, "peer-id ", 8) == 0) {
      const char* h = line + 8;
      if (strlen(h) != 64) {
        bad = true;
        continue;
      }
      vector<unsigned char> k;
      for (unsigned i = 0; i < 32; ++i) {
        int a = hexDigit(h[2 * i]), b = hexDigit(h[2 * i + 1]);
        if (a < 0 || b < 0) bad = true;
        // Two digits make a byte: "a3" gives (10 << 4) | 3 = 0xa3. A wrong digit has set bad, so a
        // byte built from it is not returned.
        k.push_back((unsigned char)((a << 4) | (b & 15)));
      }
      bool zero = true;
      for (unsigned char c : k)
        if (c) zero = false;
      if (zero) bad = true;
      peerKey = k;
      haveKey = true;
    } else if (strncmp(line, "name ", 5) == 0 && line[5]) {
      name = line + 5;
      haveName = true;
    }
  }
  fclose(f);
  if (bad || !haveKey || !haveName) {
    peerKey.clear();
    name.clear();
    return false;
  }
  return true;
}

/*
 * Feeds the lines of a saved log file into the router and then deletes the file. Each line is cut
 * at its markers into entries with a level, and the level picks both the topic list and one of
 * three target lists that are looked up once before the loop. The rules must be loaded before
 * readPostlog runs, because without a rule table the lists are empty and the file is still
 * deleted.
 */
#include "services/logservice/postlog.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace logsvc {

namespace {

const char kWarning[] = "WARNING: ";
const char kError[] = "ERROR: ";
const unsigned kWarningLen = sizeof(kWarning) - 1;
const unsigned kErrorLen = sizeof(kError) - 1;

// The next marker at or after `from`: its position, or -1.
int nextMarker(string_view line, unsigned from, unsigned& markerLen, uint32_t& level) {
  int w = line.find(kWarning, from);
  int e = line.find(kError, from);
  if (w < 0 && e < 0) return -1;
  // The earlier marker wins: in "a ERROR: b WARNING: c" e is 2 and w is 11, so position 2 and
  // level 3 come back.
  if (e < 0 || (w >= 0 && w < e)) {
    markerLen = kWarningLen;
    level = 2;
    return w;
  }
  markerLen = kErrorLen;
  level = 3;
  return e;
}

}  // namespace

vector<PostlogEntry> splitPostlogLine(string_view line) {
  vector<PostlogEntry> out;
  unsigned markerLen = 0;
  uint32_t level = 0;
  int m = nextMarker(line, 0, markerLen, level);
  if (m != 0) {
    // Text before the first marker (or a line without one) is one plain entry.
    unsigned end = m < 0 ? line.size() : unsigned(m);
    PostlogEntry e;
    e.level = 1;
    e.text = string(line.data(), end);
    // An empty line has m at -1 and still gives one entry with empty text.
    if (m < 0 || end > 0) out.push_back(e);
  }
  while (m >= 0) {
    unsigned start = unsigned(m) + markerLen;
    uint32_t lv = level;
    unsigned nextLen = 0;
    uint32_t nextLevel = 0;
    int n = nextMarker(line, start, nextLen, nextLevel);
    // An entry ends where the next marker starts: "ERROR: aERROR: b" gives "a" from 7 to 8, then
    // "b" from 15.
    unsigned end = n < 0 ? line.size() : unsigned(n);
    PostlogEntry e;
    e.level = lv;
    e.text = string(line.data() + start, end - start);
    out.push_back(e);
    m = n;
    markerLen = nextLen;
    level = nextLevel;
  }
  return out;
}

void readPostlog(const string& path) {
  TargetList lists[3] = {targetList(TopicList{10, 1}), targetList(TopicList{10, 2}),
                         targetList(TopicList{10, 3})};
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return;
  char buf[1024];
  while (fgets(buf, sizeof(buf), f)) {
    unsigned n = unsigned(strlen(buf));
    if (n && buf[n - 1] == '\n') buf[--n] = 0;
    for (const PostlogEntry& e : splitPostlogLine(string_view(buf, n))) {
      TopicList topics{10, e.level};
      // Levels run from 1 to 3, so the index stays within the three lists.
      deliver(lists[e.level - 1], topics, e.text);
    }
  }
  fclose(f);
  unlink(path.c_str());
}

}  // namespace logsvc

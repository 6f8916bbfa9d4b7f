/*
 * Turns the feature table's text into records and answers lookups on them. Both each and feature
 * go through all, which reads the file and hands its bytes to parse, so no table is kept between
 * calls. A file that readFile cannot read gives an empty table: each then returns LOOP_CONTINUE
 * and feature returns the 0xffffffff record.
 */
#include "platform/qmsg/feature_info.h"

#include <stdlib.h>

#include "core/iostream.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

namespace zl {

namespace {

bool parseNumber(const string& s, unsigned long& v) {
  // Nine digits at most, so the value stays at or below 999999999 and cannot overflow a 32-bit
  // unsigned long.
  if (s.empty() || s.size() > 9) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return true;
}

// Next word of line from pos (blanks and tabs between words).
string nextWord(const string& line, unsigned& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  unsigned start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return string(line.data() + start, pos - start);
}

}  // namespace

vector<feature_info> feature_info::parse(const char* text, unsigned len) {
  vector<feature_info> out;
  bool seen[96] = {};
  unsigned lineNo = 0;
  unsigned i = 0;
  while (i < len) {
    unsigned start = i;
    while (i < len && text[i] != '\n') ++i;
    string line(text + start, i - start);
    if (i < len) ++i;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line = string(line.data(), line.size() - 1);
    unsigned pos = 0;
    string idText = nextWord(line, pos);
    if (idText.empty() || idText[0] == '#') continue;
    string flagText = nextWord(line, pos);
    string name = nextWord(line, pos);
    string extra = nextWord(line, pos);
    unsigned long id = 0, flag = 0;
    // The range test on id comes before seen is indexed. "5 1 ssh" parses and "5 1" gives an empty
    // name; "5" and "5 1 ssh x" are skipped.
    if (!parseNumber(idText, id) || id >= 96 || !parseNumber(flagText, flag) || flag > 1 || !extra.empty()) {
      cerr << "features: line " << lineNo << " skipped" << endl;
      continue;
    }
    if (seen[id]) {
      cerr << "features: line " << lineNo << " repeats feature " << unsigned(id) << endl;
      continue;
    }
    // Set only for accepted records, so a malformed line does not block a later good one with its
    // id.
    seen[id] = true;
    feature_info f;
    f.id = uint32_t(id);
    f.package = uint8_t(flag);
    f.name = name;
    out.push_back(f);
  }
  return out;
}

vector<feature_info> feature_info::all() {
  vector<unsigned char> raw = readFile(rootPath("/zelu/etc/features"));
  return parse(reinterpret_cast<const char*>(raw.data()), unsigned(raw.size()));
}

LoopCtrl feature_info::each(const function<LoopCtrl(const feature_info&)>& fn) {
  vector<feature_info> list = all();
  for (const feature_info& f : list) {
    LoopCtrl c = fn(f);
    if (c != LOOP_CONTINUE) return c;
  }
  return LOOP_CONTINUE;
}

feature_info feature_info::feature(uint32_t id) {
  vector<feature_info> list = all();
  for (const feature_info& f : list)
    if (f.id == id) return f;
  feature_info none;
  none.id = 0xffffffffu;
  return none;
}

}  // namespace zl

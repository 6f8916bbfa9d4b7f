/*
 * Turns the text of an enumeration into a table of numbered names and looks them up in both
 * directions. The bytes of the file go through parseTopicFile to setTopics, which fills the
 * entries and byName_ from the same list. nameOf reads the entries and numberOf reads the map, so
 * the two have to change together.
 */
#include "services/logservice/topics.h"

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

namespace logsvc {

void TopicEntry::save(zl::message& msg, unsigned) const { msg.set(STD_NAME, name_); }

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits at white space alone, so the "{" and "};" that the parser looks for must stand as words
// of their own.
vector<string> words(const string& text) {
  vector<string> out;
  unsigned i = 0, n = text.size();
  while (i < n) {
    while (i < n && isSpace(text[i])) ++i;
    unsigned start = i;
    while (i < n && !isSpace(text[i])) ++i;
    if (i > start) out.push_back(string(text.data() + start, i - start));
  }
  return out;
}

}  // namespace

vector<string> parseTopicFile(const string& text) {
  vector<string> out;
  vector<string> w = words(text);
  unsigned i = 0;
  while (i < w.size() && w[i] != "enum") ++i;
  while (i < w.size() && w[i] != "{") ++i;
  if (i >= w.size()) return out;
  for (++i; i < w.size() && w[i] != "};"; ++i) {
    string word = w[i];
    if (word[0] == '_') continue;
    // The comma goes before the letters are changed: "ROUTE_INFO," ends as "route-info".
    if (word.back() == ',') word.resize(word.size() - 1);
    for (unsigned k = 0; k < word.size(); ++k) {
      char c = word[k];
      if (c >= 'A' && c <= 'Z') word[k] = char(c - 'A' + 'a');
      else if (c == '_') word[k] = '-';
    }
    out.push_back(word);
  }
  return out;
}

TopicTable::TopicTable() : zl::ASecMap(nullptr, 0, 0xfffffffeu) {}

void TopicTable::readFile(const string& path) {
  vector<unsigned char> bytes = zl::readFile(path);
  setTopics(parseTopicFile(string(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()))));
}

// The loop counts on a deleted entry leaving the table, as first() would otherwise return it
// again.
void TopicTable::setTopics(const vector<string>& names) {
  while (zl::SecEntry* e = first()) delete e;
  byName_.clear();
  for (unsigned i = 0; i < names.size(); ++i) {
    addLoaded(new TopicEntry(names[i]), i + 1);
    byName_.insert(pair<string, uint32_t>(names[i], i + 1));
  }
}

string TopicTable::nameOf(uint32_t number) const {
  zl::SecEntry* e = find(number);
  return e ? static_cast<TopicEntry*>(e)->topicName() : string();
}

// Leaves number untouched when the name is unknown.
bool TopicTable::numberOf(const string& name, uint32_t& number) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  number = it->second;
  return true;
}

// A number without a topic still takes its place, as an empty item between the commas.
string TopicTable::names(const TopicList& topics) const {
  string out;
  for (unsigned i = 0; i < topics.size(); ++i) {
    if (i) out += ',';
    out += nameOf(topics[i]);
  }
  return out;
}

}  // namespace logsvc

// The topic table (handler 3): numbered names read from the platform's
// topic file at every start. Read-only on the bus.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/tree.h"
#include "core/vector.h"
#include "platform/qmsg/asecmap.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class TopicEntry : public zl::SecEntry {
 public:
  explicit TopicEntry(const string& n) : name_(n) {}
  bool isStored() const override { return false; }
  bool isUndoable() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message& msg, unsigned flags) override {}
  const string& topicName() const { return name_; }

 private:
  string name_;
};

// The topic names of the enumeration in a topic file, numbered from 1 in
// order (index 0 = topic 1). Words before "enum" and "{" are skipped; the
// list ends at "};" or the end of the text; words beginning with '_' take no
// number; a trailing ',' goes, A-Z become a-z and '_' becomes '-'.
vector<string> parseTopicFile(const string& text);

class TopicTable : public zl::ASecMap {
 public:
  TopicTable();
  // Replaces the topics with those of the file (missing file: none).
  void readFile(const string& path);
  void setTopics(const vector<string>& names);
  // Empty when the number has no topic.
  string nameOf(uint32_t number) const;
  bool numberOf(const string& name, uint32_t& number) const;
  string names(const TopicList& topics) const;

  Entry* createObject() override { return new TopicEntry(string()); }

 private:
  map<string, uint32_t> byName_;
};

}  // namespace logsvc

// Memory targets: named buffers of lines (handler 5) and their lines
// (handler 4), read by the console, the support-file maker and the LCD.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/string_view.h"
#include "core/tree.h"
#include "platform/qmsg/asecmap.h"
#include "platform/qmsg/handler.h"
#include "services/logservice/inputs.h"

namespace logsvc {

class MemoryBuffer;

// One stored line. `time` is seconds since 1970 (UTC).
struct Line {
  uint32_t id = 0;
  uint32_t time = 0;
  TopicList topics;
  string text;
  MemoryBuffer* buffer = nullptr;
  Line* prev = nullptr;  // all lines, in stored order
  Line* next = nullptr;
  Line* bprev = nullptr;  // the buffer's lines, oldest first
  Line* bnext = nullptr;
};

class MemoryBuffer : public zl::SecEntry {
 public:
  explicit MemoryBuffer(const string& n) : bufName(n) {}
  ~MemoryBuffer() override;
  bool isStored() const override { return false; }
  bool isUndoable() const override { return false; }
  void save(zl::message& msg, unsigned flags) const override;
  void load(const zl::message&, unsigned) override {}
  bool full() const { return lineCount >= maxLines; }

  string bufName;
  unsigned refs = 0;
  uint32_t maxLines = 1000;
  bool stop = false;
  uint32_t lineCount = 0;
  Line* first = nullptr;
  Line* last = nullptr;
};

// Handler 5: the buffers; read-only on the bus.
class BufferTable : public zl::ASecMap {
 public:
  BufferTable();
  ~BufferTable() override;
  MemoryBuffer* findByName(const string& name) const;
  // The buffer of this name with one more reference (made when missing),
  // taking the limits.
  MemoryBuffer* get(const string& name, uint32_t maxLines, bool stop);
  // One reference less; the last one removes the buffer and its lines.
  void put(MemoryBuffer* b);
  Entry* createObject() override { return new MemoryBuffer(string()); }
};

// Handler 4: the lines of all buffers and the echo ring.
class LineHandler : public zl::Handler {
 public:
  enum : unsigned { PAGE_BYTES = 0x8000, CMD_ECHO_LINES = 2 };
  LineHandler() {}
  ~LineHandler() override;

  // Appends a line (unless the buffer stops when full and is full), then
  // drops the oldest lines beyond the maximum.
  void store(MemoryBuffer* b, const TopicList& topics, string_view text, uint32_t time);
  // Puts a line loaded from disk in front of the buffer (no trimming).
  void storeFront(MemoryBuffer* b, const TopicList& topics, string_view text, uint32_t time);
  // Drops the oldest lines while the buffer holds more than its maximum.
  void trim(MemoryBuffer* b);
  void dropAll(MemoryBuffer* b);
  Line* find(uint32_t id) const;
  Line* oldest() const { return head_; }
  unsigned count() const { return byId_.size(); }

  zl::message cmdGetObj(const zl::message& req) override;
  zl::message cmdGetAll(const zl::message& req) override;
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override;
  zl::message getObject(unsigned id) override;

 private:
  zl::message lineMessage(const Line* l) const;
  void link(Line* l, bool front);
  void drop(Line* l);
  void announce(uint32_t id, bool removed);

  Line* head_ = nullptr;
  Line* tail_ = nullptr;
  map<uint32_t, Line*> byId_;
  uint32_t nextId_ = 0;
};

// The line of a memory target: stored in the target's buffer now.
void storeMemoryLine(MemoryBuffer* b, const TopicList& topics, string_view text);

}  // namespace logsvc

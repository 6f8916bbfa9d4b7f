/*
 * Keeps log lines in named in-memory buffers and serves them on the message bus. A line enters
 * through storeMemoryLine(), which stamps it with the current time; LineHandler then links it into
 * the list of all lines, its buffer's own list and the id index, tells subscribers, and drops the
 * buffer's oldest lines above the maximum. Buffers are shared by reference count: get() makes or
 * reuses one by name, and the put() that reaches zero drops its lines and removes it. Lines point
 * at their buffer and buffers at their lines, so a buffer must shed its lines through
 * service().lines before it goes.
 */
#include "services/logservice/memory_target.h"

#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "services/logservice/echo_target.h"
#include "services/logservice/service.h"

namespace logsvc {

namespace {
// Field numbers of a line message, which also carries STD_ID. MemoryBuffer::save() uses number 1
// for the buffer name, but in a message of its own.
const zl::u32_id F_TIME(1);
const zl::string_id F_BUFFER(2);
const zl::string_id F_TEXT(3);
const zl::u32_array_id F_TOPICS(4);
}  // namespace

// lineMessage() reads the name through the line's buffer pointer, so no line may outlive its
// buffer. The test covers a service without a line handler.
MemoryBuffer::~MemoryBuffer() {
  if (service().lines) service().lines->dropAll(this);
}

void MemoryBuffer::save(zl::message& msg, unsigned) const { msg.set(zl::string_id(1), bufName); }

BufferTable::BufferTable() : zl::ASecMap(nullptr, 1, 0xfffffffdu) {}

// The loop relies on a deleted entry leaving the table, so that first() moves on.
BufferTable::~BufferTable() {
  while (Entry* e = first()) delete e;
}

MemoryBuffer* BufferTable::findByName(const string& name) const {
  for (Entry* e = first(); e; e = next(e)) {
    MemoryBuffer* b = static_cast<MemoryBuffer*>(e);
    if (b->bufName == name) return b;
  }
  return nullptr;
}

// The latest caller's limits apply to everyone sharing the buffer. If a second caller asks for 100
// lines where the first asked for 1000, refs is 2, the maximum is 100 and the trim below drops all
// but the newest 100. Returns null when a new buffer cannot be added; put() and storeMemoryLine()
// accept that null.
MemoryBuffer* BufferTable::get(const string& name, uint32_t maxLines, bool stop) {
  MemoryBuffer* b = findByName(name);
  if (!b) {
    b = new MemoryBuffer(name);
    if (!add(b)) {
      delete b;
      return nullptr;
    }
  }
  ++b->refs;
  cout << "memory buffers get buf:" << name.c_str() << " refs:" << b->refs << ", max:" << maxLines
       << ", stop:" << (stop ? 1 : 0) << endl;
  b->maxLines = maxLines;
  b->stop = stop;
  if (service().lines) service().lines->trim(b);
  return b;
}

void BufferTable::put(MemoryBuffer* b) {
  if (!b) return;
  // A count already at 0 stays there instead of wrapping round to a huge number.
  if (b->refs) --b->refs;
  cout << "memory buffers put buf:" << b->bufName.c_str() << " refs:" << b->refs << endl;
  if (b->refs == 0) {
    if (service().lines) service().lines->dropAll(b);
    remove(b);
  }
}

// Frees the lines without notices and without mending the buffers' lists, so no buffer may use its
// line pointers afterwards.
LineHandler::~LineHandler() {
  while (head_) {
    Line* l = head_;
    head_ = l->next;
    delete l;
  }
}

void LineHandler::announce(uint32_t id, bool removed) {
  if (subscriptions().empty()) return;
  notifyChange(id, removed);
}

// Expects a fresh line with null links, because only the side facing the neighbour is set. The
// same end is used in both lists, so a buffer's lines stand in the same order as in the list of
// all lines.
void LineHandler::link(Line* l, bool front) {
  MemoryBuffer* b = l->buffer;
  if (front) {
    l->next = head_;
    if (head_) head_->prev = l;
    head_ = l;
    if (!tail_) tail_ = l;
    l->bnext = b->first;
    if (b->first) b->first->bprev = l;
    b->first = l;
    if (!b->last) b->last = l;
  } else {
    l->prev = tail_;
    if (tail_) tail_->next = l;
    tail_ = l;
    if (!head_) head_ = l;
    l->bprev = b->last;
    if (b->last) b->last->bnext = l;
    b->last = l;
    if (!b->first) b->first = l;
  }
  ++b->lineCount;
  // Ids only grow: the new line goes at the end of the index.
  byId_.insert(byId_.end(), pair<uint32_t, Line*>(l->id, l));
}

// A missing neighbour means the line was at an end of that list, so the end pointer moves instead.
void LineHandler::drop(Line* l) {
  MemoryBuffer* b = l->buffer;
  if (l->prev) l->prev->next = l->next;
  else head_ = l->next;
  if (l->next) l->next->prev = l->prev;
  else tail_ = l->prev;
  if (l->bprev) l->bprev->bnext = l->bnext;
  else b->first = l->bnext;
  if (l->bnext) l->bnext->bprev = l->bprev;
  else b->last = l->bprev;
  --b->lineCount;
  // Kept because the line is freed before the notice. By then the id is out of the index, so
  // getObject() answers it with STD_REMOVED.
  uint32_t id = l->id;
  auto it = byId_.begin();  // mostly the oldest line goes
  if (it != byId_.end() && it->first == id)
    byId_.erase(it);
  else
    byId_.erase(id);
  delete l;
  announce(id, true);
}

void LineHandler::store(MemoryBuffer* b, const TopicList& topics, string_view text, uint32_t time) {
  // A stopping buffer discards the new line; any other takes it and loses its oldest. With a
  // maximum of 3, a fourth line makes the count 4 and trim() brings it back to 3.
  if (b->stop && b->lineCount >= b->maxLines) return;
  Line* l = new Line();
  l->id = nextId_++;
  l->time = time;
  l->topics = topics;
  l->text = string(text);
  l->buffer = b;
  link(l, false);
  announce(l->id, false);
  trim(b);
}

// Each call goes in front of the one before, so lines must be passed newest first to end up oldest
// first.
void LineHandler::storeFront(MemoryBuffer* b, const TopicList& topics, string_view text, uint32_t time) {
  Line* l = new Line();
  // Front lines also take the next id, so id order is not list order: after ids 0 to 4, a front
  // line gets 5 yet stands before 0.
  l->id = nextId_++;
  l->time = time;
  l->topics = topics;
  l->text = string(text);
  l->buffer = b;
  link(l, true);
  announce(l->id, false);
}

void LineHandler::trim(MemoryBuffer* b) {
  while (b->lineCount > b->maxLines && b->first) drop(b->first);
}

void LineHandler::dropAll(MemoryBuffer* b) {
  while (b->first) drop(b->first);
}

Line* LineHandler::find(uint32_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

zl::message LineHandler::lineMessage(const Line* l) const {
  zl::message m;
  m.set(STD_ID, l->id);
  m.set(F_TIME, l->time);
  m.set(F_BUFFER, l->buffer->bufName);
  m.set(F_TEXT, l->text);
  m.set(F_TOPICS, l->topics);
  return m;
}

zl::message LineHandler::getObject(unsigned id) {
  Line* l = find(id);
  if (l) return lineMessage(l);
  zl::message m;
  m.set(STD_ID, uint32_t(id));
  m.set(STD_REMOVED, uint32_t(1));
  return m;
}

zl::message LineHandler::cmdGetObj(const zl::message& req) {
  const uint32_t* id = req.find(STD_ID);
  Line* l = id ? find(*id) : nullptr;
  if (!l) return zl::errorMsg(ERR_NOTFOUND, "");
  return lineMessage(l);
}

// Pages through the lines in list order. The cookie is the id of the first line not yet sent, and
// the next request starts with that line; if it was dropped in between, the answer is
// ERR_NOTFOUND. A reply without a cookie is the last page.
zl::message LineHandler::cmdGetAll(const zl::message& req) {
  Line* l = head_;
  if (const uint32_t* cookie = req.find(STD_COOKIE)) {
    l = find(*cookie);
    if (!l) return zl::errorMsg(ERR_NOTFOUND, "");
  }
  zl::message reply;
  vector<zl::message>& list = reply.ref(STD_LIST);
  unsigned bytes = 0;
  for (; l; l = l->next) {
    zl::message m = lineMessage(l);
    bytes += m.max_length();
    // The page always takes its first line, so a listing always moves on.
    if (bytes > PAGE_BYTES && !list.empty()) break;
    list.push_back(static_cast<zl::message&&>(m));
  }
  if (l) reply.set(STD_COOKIE, l->id);
  return reply;
}

zl::message LineHandler::cmdUnknown(const zl::message& req, unsigned cmd) {
  // Without an echo state the command falls through to the base class like any unknown one.
  if (cmd == CMD_ECHO_LINES && service().echo) return service().echo->ringMessage();
  return zl::Handler::cmdUnknown(req, cmd);
}

void storeMemoryLine(MemoryBuffer* b, const TopicList& topics, string_view text) {
  if (b && service().lines) service().lines->store(b, topics, text, uint32_t(::time(nullptr)));
}

}  // namespace logsvc

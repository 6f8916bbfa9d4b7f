// list_base: ring operations on raw list nodes around a heap sentinel.
#include "core/list.h"

#include <stdlib.h>

namespace {
const char kListOom[] = "list_base out of memory";
}

// link is inline in the header; the library also exports a copy of it, like
// the other ring operations.
__attribute__((used)) static void (*const kExportLink)(list_node_base*, list_node_base*) = &list_base::link;

list_base::list_base() : sentinel_(nullptr) { ensure_sentinel(); }

list_base::~list_base() { free_sentinel(); }

void list_base::ensure_sentinel() {
  if (sentinel_) return;
  sentinel_ = static_cast<list_node_base*>(mallocOrAbort(sizeof(list_node_base), kListOom));
  sentinel_->next = sentinel_->prev = sentinel_;
}

void list_base::free_sentinel() {
  free(sentinel_);
  sentinel_ = nullptr;
}

list_node_base* list_base::unlink(list_node_base* first, list_node_base* last) {
  if (first == last) return last;
  first->prev->next = last;
  last->prev = first->prev;
  return last;
}

list_node_base* list_base::unlink(list_node_base* node) {
  list_node_base* next = node->next;
  node->prev->next = next;
  next->prev = node->prev;
  return next;
}

unsigned list_base::count_nodes() const {
  unsigned n = 0;
  for (list_node_base* p = sentinel_->next; p != sentinel_; p = p->next) ++n;
  return n;
}

list_node_base* list_base::node_at(unsigned& n) const {
  list_node_base* p = sentinel_->next;
  while (n && p != sentinel_) {
    p = p->next;
    --n;
  }
  return p;
}

list_node_base* list_base::transfer(list_node_base* pos, list_node_base* first,
                                    list_node_base* last) {
  if (pos == last || first == last) return first;
  list_node_base* tail = last->prev;  // last node moved
  // Close the gap in the source ring.
  first->prev->next = last;
  last->prev = first->prev;
  // Splice [first, tail] in before pos.
  first->prev = pos->prev;
  tail->next = pos;
  pos->prev->next = first;
  pos->prev = tail;
  return first;
}

list_node_base* list_reverse(list_node_base* sentinel) {
  list_node_base* p = sentinel;
  do {
    list_node_base* next = p->next;
    p->next = p->prev;
    p->prev = next;
    p = next;
  } while (p != sentinel);
  return sentinel;
}

// Intrusive lists: clearing and counting seclist rings and sechlist chains.

// transfer's stop must hold in every build type.
#undef NDEBUG
#include <assert.h>

#include "core/sechlist.h"

void seclist_base::clear() {
  list_node_base* n = next;
  while (n != this) {
    list_node_base* following = n->next;
    n->next = n->prev = n;
    n = following;
  }
  next = prev = this;
}

unsigned seclist_base::size() const {
  unsigned count = 0;
  for (const list_node_base* n = next; n != this; n = n->next) ++count;
  return count;
}

void sechlist_base::clear() {
  while (first_) {
    sechlist_node* n = first_;
    first_ = n->next;
    n->next = n;
    n->pprev = &n->next;
  }
}

unsigned sechlist_base::size() const {
  unsigned count = 0;
  for (const sechlist_node* n = first_; n; n = n->next) ++count;
  return count;
}

void sechlist_base::transfer(sechlist_node*, sechlist_node*, sechlist_node*) {
  __assert_fail("0", "sechlist.cpp", __LINE__, "transfer");
}

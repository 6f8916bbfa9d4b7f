// Object files kept open between hits: a hit on a kept object needs no
// path lookup, open, read of the head or close. The table is bounded and
// forgets an object whenever the cache replaces or removes its file.
#include <unistd.h>

#include "services/velcache/cache.h"
#include "services/velcache/held_body.h"

OpenObject::~OpenObject() {
  held_body::drop(bodyPipe);
  if (fd >= 0) close(fd);
}

OpenObject* Cache::findOpen(const string& key) const {
  map<string, OpenObject*>::const_iterator it = openByKey_.find(key);
  return it == openByKey_.end() ? nullptr : it->second;
}

void Cache::keepOpen(OpenObject* o) {
  forgetOpen(o->hex);
  // Emptied whole when full: cheap, and a working set larger than the
  // table costs no more than opening every file.
  if (openByKey_.size() >= MAX_OPEN) forgetAllOpen();
  openByKey_.insert(pair<string, OpenObject*>(o->key, o->ref()));
  openKeyByHex_.insert(pair<string, string>(o->hex, o->key));
}

void Cache::forgetOpen(const string& hex) {
  if (openKeyByHex_.empty()) return;
  map<string, string>::iterator h = openKeyByHex_.find(hex);
  if (h == openKeyByHex_.end()) return;
  map<string, OpenObject*>::iterator it = openByKey_.find(h->second);
  if (it != openByKey_.end()) {
    it->second->release();
    openByKey_.erase(it);
  }
  openKeyByHex_.erase(h);
}

void Cache::forgetAllOpen() {
  for (map<string, OpenObject*>::iterator it = openByKey_.begin(); it != openByKey_.end(); ++it) it->second->release();
  openByKey_.clear();
  openKeyByHex_.clear();
}

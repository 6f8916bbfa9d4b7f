/*
 * Passes change notices from other services to the watchers registered for the table they come
 * from. watch() only records a watcher, so subscribeTo() has to be called as well before notices
 * arrive. Notices are matched by the sender's full path, disconnects by its service number alone.
 */
#include "services/snmp/change_notices.h"

#include "platform/qmsg/keys.h"

void ChangeNotices::watch(const vector<uint32_t>& path, Watcher w) { watches_.push_back(Watch{path, w}); }

void ChangeNotices::subscribeTo(const vector<uint32_t>& path) {
  vector<unsigned> p(path.begin(), path.end());
  subscribe(p, CMD_NOTIFY);
}

// Whether a notice signed `from` comes from the table at `path`: handler 0
// of a service without one is its looper, which signs as [service].
static bool fromPath(const vector<uint32_t>& from, const vector<uint32_t>& path) {
  size_t n = path.size();
  // A path of [9, 0] is therefore matched by the signature [9], with only the first element
  // compared.
  if (n == 2 && path[1] == 0 && from.size() == 1) n = 1;
  if (from.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (from[i] != path[i]) return false;
  return true;
}

zl::message ChangeNotices::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != CMD_NOTIFY) return zl::Handler::cmdUnknown(req, cmd);
  const vector<uint32_t>* from = req.find(SYS_FROM);
  if (!from) return zl::message();
  // A watcher must not call watch() from here, as that can move the list being walked.
  for (const Watch& w : watches_)
    if (fromPath(*from, w.path)) w.watcher(req);
  return zl::message();
}

void ChangeNotices::cmdDisconnected(const zl::message& req) {
  const vector<uint32_t>* from = req.find(SYS_FROM);
  if (!from || from->empty()) return;
  for (const Watch& w : watches_)
    if (!w.path.empty() && w.path[0] == (*from)[0]) w.watcher(zl::message());
}

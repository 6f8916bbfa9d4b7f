/*
 * Sends bus requests to other services while sparing them repeats and sparing the agent long
 * waits. exchange() answers from kept replies, looked up by the flattened request, with ages_
 * holding the same keys in order of arrival for eviction. guardedExchange() keeps a separate list
 * of services that timed out, which tick() has to be called to thin out.
 */
#include "services/snmp/bus_cache.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/util.h"

zl::message BusCache::exchange(const zl::message& req) {
  zl::message key = req;
  // The request id is left out of the key, or otherwise equal requests would not match.
  key.remove(SYS_REQID);
  vector<unsigned char> flat = key.flatten();
  string k(reinterpret_cast<const char*>(flat.data()), unsigned(flat.size()));
  uint32_t now = zl::getJiffies();
  map<string, Entry>::iterator it = cache_.find(k);
  if (it != cache_.end()) {
    // Unsigned subtraction keeps the age right when the tick counter wraps. The age counts from
    // before the request was sent, so the time spent waiting is included.
    if (now - it->second.at < kMaxAgeTicks) return it->second.reply;
    cache_.erase(it);
    for (unsigned i = 0; i < ages_.size(); ++i) {
      if (ages_[i].compare(k) == 0) {
        ages_.erase(ages_.begin() + i);
        break;
      }
    }
  }
  zl::message reply = via_->exchangeMessage(req, 6000);
  const vector<uint32_t>* to = req.find(SYS_TO);
  cache_[k] = Entry{now, to && !to->empty() ? (*to)[0] : 0u, reply};
  ages_.push_back(k);
  if (ages_.size() > kMaxEntries) {
    cache_.erase(ages_[0]);
    ages_.erase(ages_.begin());
  }
  return reply;
}

void BusCache::forget(unsigned service) {
  for (unsigned i = 0; i < ages_.size();) {
    map<string, Entry>::iterator it = cache_.find(ages_[i]);
    if (it == cache_.end() || it->second.service == service) {
      if (it != cache_.end()) cache_.erase(it);
      ages_.erase(ages_.begin() + i);
    } else {
      ++i;
    }
  }
}

bool BusCache::blacklisted(unsigned service) const {
  for (const Black& b : black_)
    if (b.service == service) return true;
  return false;
}

zl::message BusCache::guardedExchange(zl::message msg) {
  const vector<uint32_t>* to = msg.find(SYS_TO);
  unsigned service = to && !to->empty() ? (*to)[0] : 0;
  if (blacklisted(service)) {
    cout << "skipping due to blacklisted program: " << service << endl;
    return zl::failedMsg("");
  }
  // The qualified name calls zl::Handler's own version even where the class of via_ overrides
  // exchangeMessage.
  zl::message reply = via_->zl::Handler::exchangeMessage(msg, service == 44 ? 6000 : 3000);
  if (zl::isError(reply) && zl::getErrno(reply) == ERR_TIMEOUT) {
    cerr << "exchange error: " << zl::getError(reply) << endl;
    black_.push_back(Black{service, zl::getUptime()});
  }
  return reply;
}

void BusCache::tick(uint32_t uptime) {
  // At uptime 1000 the limit is 400, so an entry made at 400 goes and one made at 401 stays.
  uint32_t limit = uptime > 600 ? uptime - 600 : uptime;
  for (unsigned i = 0; i < black_.size();) {
    if (black_[i].since <= limit)
      black_.erase(black_.begin() + i);
    else
      ++i;
  }
}

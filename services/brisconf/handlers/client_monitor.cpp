/*
 * Builds one table of clients, keyed by MAC, out of a polled registration table, the lease mirror
 * and the client-entry mirror, and answers paged reads of it. The first subscriber runs start(),
 * which loads entries and leases and sends the first poll(); onPage() follows the cookies, then
 * prunes, notifies and sets the timer for the next poll(). The sources mark clients present, and
 * prune() drops those left unmarked. Another choice of radio or the last unsubscribe runs stop(),
 * which forgets clients, ids and histories.
 */
#include "services/brisconf/handlers/client_monitor.h"

#include <string.h>
#include <time.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace brisconf {

namespace {
const zl::raw_id MAC(1), LEASE_MAC(112);
const zl::u32_id IF_TYPE(0x10001), RADIO(2001), ENTRY_RADIO(4);
const zl::bool_id SEEN(806), ENABLED_ENTRY(802), GUEST(804);
const zl::u32_array_id HISTORY(800);
const zl::string_id HOST(807), F808(808), LEASE_HOST(115);
const zl::be32_id ADDRESS(41), LEASE_ADDRESS(111);
const uint32_t NONE = 0xffffffffu;
// The "wifi" package: registration entries (MAC, signal, interface, other),
// client entries (MAC, radio, the field that marks a non-plain entry) and
// the radios' parent field.
const zl::raw_id W_MAC(49153), W_ENTRY_MAC(0x9000);
const zl::u32_id W_SIGNAL(49159), W_IFACE(49156), W_OTHER(49154), W_ENTRY_RADIO(36866), PARENT(16385);
const unsigned W_ENTRY_MARK = 36865;

// A tag holds a type as well as a number, so the field is looked for under each valid type code
// below 0x18.
bool hasAnyType(const zl::message& m, unsigned number) {
  for (unsigned t = 0; t < 0x18; ++t)
    if (zl::validType(t) && m.has(zl::tagOf(t, number))) return true;
  return false;
}

}  // namespace

uint32_t uptime() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(t.tv_sec);
}

// 2400 bytes are 600 values, or 300 pairs. With 600 held, the two pushes make 602 and the first
// two, the oldest pair, are erased; working by twos keeps the uptime at even positions.
void addHistory(vector<uint32_t>& history, uint32_t up, uint32_t signal) {
  history.push_back(up);
  history.push_back(signal);
  size_t max = HISTORY_BYTES / sizeof(uint32_t);
  if (history.size() > max) history.erase(history.begin(), history.begin() + (history.size() - max));
}

bool ClientMonitor::MacLess::operator()(const Mac& a, const Mac& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

ClientMonitor::ClientMonitor(Kind kind, ObjMap* leases, ObjMap* entries, ObjMap* ifaces)
    : kind_(kind), leases_(leases), entries_(entries), ifaces_(ifaces) {
  source_ = kind == RADIO_CLIENTS  ? vector<unsigned>{88, 1}
            : kind == WIFI_CLIENTS ? vector<unsigned>{138, 4}
                                   : vector<unsigned>{88, 156};
  add_policy(CMD_ALLOW, POLICY);
  add_policy(CMD_DENY, POLICY);
  // Without an interface mirror radio_ stays NONE for good, which is why subscriptionAdded() asks
  // for no radio with ENTRIES_156.
  if (ifaces_) {
    ifaces_->listen(&ClientMonitor::onIfaces, this);
    chooseRadio();
  }
}

ClientMonitor::~ClientMonitor() {
  stop();
  if (ifaces_) ifaces_->unlisten(&ClientMonitor::onIfaces, this);
}

void ClientMonitor::onIfaces(void* self) { static_cast<ClientMonitor*>(self)->chooseLater_.request(); }

// Takes the first enabled radio and the first guest interface in the mirror's order. Among type-35
// interfaces a nonzero 2001 makes a radio: with 1 a disabled radio, 2 a guest and 3 an enabled
// radio, the result is radio 3 and guest 2.
void ClientMonitor::chooseRadio() {
  chooseLater_.cancel();
  uint32_t radio = NONE, guest = NONE;
  for (const auto& e : ifaces_->objects()) {
    if (kind_ == WIFI_CLIENTS) {
      // A type-68 radio has no parent (16385 absent or -1); its guests
      // name it.
      if (e.second.get(IF_TYPE, 0u) != 68) continue;
      if (e.second.get(PARENT, NONE) == NONE) {
        if (radio == NONE && !e.second.get(STD_DISABLED, false)) radio = e.first;
      } else if (guest == NONE) {
        guest = e.first;
      }
      continue;
    }
    if (e.second.get(IF_TYPE, 0u) != 35) continue;
    if (e.second.get(RADIO, 0u) != 0) {
      if (radio == NONE && !e.second.get(STD_DISABLED, false)) radio = e.first;
    } else if (guest == NONE) {
      guest = e.first;
    }
  }
  // A change that leaves both choices alone must not disturb a running monitor, as stop() would
  // throw away ids and histories.
  if (radio == radio_ && guest == guest_) return;
  stop();
  radio_ = radio;
  guest_ = guest;
  if (subscribers_ && radio_ != NONE) start();
}

void ClientMonitor::start() {
  if (monitoring_) return;
  monitoring_ = true;
  if (entries_) entries_->listen(&ClientMonitor::onEntries, this);
  leases_->listen(&ClientMonitor::onLeases, this);
  // Entries go first: mergeLeases() ends in prune(), which reads entryOf_ to fill 802.
  rebuildEntries();
  mergeLeases();
  poll();
}

void ClientMonitor::stop() {
  if (!monitoring_) return;
  monitoring_ = false;
  if (timer_)
    if (zl::ThinRunner* r = zl::getRunner()) r->removeTimer(timer_);
  timer_ = 0;
  if (post_ != NONE) cancelPost(post_);
  post_ = NONE;
  // With the post cancelled onPage() will not clear busy_, and a busy_ left true would make poll()
  // return at once after the next start().
  busy_ = false;
  leases_->unlisten(&ClientMonitor::onLeases, this);
  if (entries_) entries_->unlisten(&ClientMonitor::onEntries, this);
  clients_.clear();
  entryOf_.clear();
  ids_.clear();
}

void ClientMonitor::onEntries(void* self) { static_cast<ClientMonitor*>(self)->rebuildEntries(); }

// Rebuilds the whole MAC index; 802 of the clients follows at the next prune(). An entry counts if
// it names the chosen radio or none, where none is an absent field for "wifi" and 0 otherwise.
// When two entries share a MAC, the later one in the mirror's order wins.
void ClientMonitor::rebuildEntries() {
  entryOf_.clear();
  if (!entries_) return;
  for (const auto& e : entries_->objects()) {
    if (kind_ == WIFI_CLIENTS) {
      uint32_t radio = e.second.get(W_ENTRY_RADIO, NONE);
      const Mac* mac = e.second.find(W_ENTRY_MAC);
      if ((radio != NONE && radio != radio_) || !mac || mac->size() != 6 || hasAnyType(e.second, W_ENTRY_MARK))
        continue;
      entryOf_[*mac] = {e.first, !e.second.get(STD_DISABLED, false)};
      continue;
    }
    uint32_t radio = e.second.get(ENTRY_RADIO, 0u);
    const Mac* mac = e.second.find(MAC);
    if ((radio != 0 && radio != radio_) || !mac || mac->size() != 6) continue;
    entryOf_[*mac] = {e.first, !e.second.get(STD_DISABLED, false)};
  }
}

void ClientMonitor::onLeases(void* self) {
  ClientMonitor* m = static_cast<ClientMonitor*>(self);
  // During a walk the clients that poll() has unmarked are still waiting for their page. A merge
  // now would end in prune() and drop them with their ids and histories, so it is put off.
  if (m->busy_)
    m->leasesChanged_ = true;
  else
    m->mergeLeases();
}

void ClientMonitor::mergeLeases() {
  leasesChanged_ = false;
  for (auto& c : clients_)
    if (!c.second.fromTable) c.second.present = false;
  for (const auto& e : leases_->objects()) {
    const Mac* mac = e.second.find(LEASE_MAC);
    if (!mac || mac->size() != 6) continue;
    // Leases with an all-zero MAC are left out, or they would all land on one client.
    bool zero = true;
    for (unsigned char b : *mac) zero = zero && b == 0;
    if (zero) continue;
    Client& c = clients_[*mac];
    if (!c.present) c.fields.set(SEEN, false);
    c.present = true;
    c.fields.set(MAC, *mac);
    c.fields.set(HOST, e.second.get(LEASE_HOST, string()));
    c.fields.set(ADDRESS, e.second.get(LEASE_ADDRESS, 0u));
  }
  prune();
}

// busy_ lets one walk run at a time. The marks of the previous walk are taken back first, so that
// a client which no page names and no entry holds is dropped at the end.
void ClientMonitor::poll() {
  timer_ = 0;
  if (busy_ || !monitoring_) return;
  busy_ = true;
  for (auto& c : clients_)
    if (c.second.fromTable) {
      c.second.present = false;
      c.second.fromTable = false;
    }
  // A client entry marks its MAC present before the walk, so this walk's prune() keeps it even
  // when the table has no such MAC.
  for (const auto& e : entryOf_) {
    Client& c = clients_[e.first];
    c.present = true;
    c.fields.set(MAC, e.first);
    c.fields.set(ENABLED_ENTRY, e.second.second);
  }
  zl::message q;
  q.set(SYS_TO, vector<uint32_t>(source_.begin(), source_.end()));
  q.set(SYS_CMD, CMD_GETALL);
  q.set(STD_FLAGS, 7u);
  post_ = postMessage(q, 6000, [this](const zl::message& r) { onPage(r); });
}

// Handles one page and asks for the next while the reply has a cookie. An error reply ends the
// walk without prune(), so it drops no client here, and the timer still brings the next poll().
void ClientMonitor::onPage(const zl::message& reply) {
  post_ = NONE;
  bool last = true;
  if (!zl::isError(reply)) {
    uint32_t up = uptime();
    if (const vector<zl::message>* list = reply.find(STD_LIST))
      for (const zl::message& e : *list) {
        const Mac* mac = e.find(kind_ == WIFI_CLIENTS ? W_MAC : MAC);
        if (!mac || mac->size() != 6) continue;
        Client& c = clients_[*mac];
        c.present = true;
        c.fromTable = true;
        c.fields.set(MAC, *mac);
        c.fields.set(SEEN, true);
        if (kind_ == WIFI_CLIENTS) {
          // The address comes from the DHCP lease only.
          addHistory(c.history, up, e.get(W_SIGNAL, 0u));
          // guest_ is tested for NONE first because an entry without the interface field also
          // yields NONE and would match.
          c.fields.set(GUEST, guest_ != NONE && e.get(W_IFACE, NONE) == guest_);
          c.fields.set(zl::u32_id(10), e.get(W_OTHER, 0u));
          c.fields.set(zl::u32_id(7), e.get(W_SIGNAL, 0u));
          c.fields.set(F808, "");
        } else if (kind_ == RADIO_CLIENTS) {
          addHistory(c.history, up, e.get(zl::u32_id(7), 0u));
          c.fields.set(GUEST, guest_ != NONE && e.get(zl::u32_id(2), NONE) == guest_);
          // Set only when the entry has one, so that an address taken from a lease is not
          // overwritten with 0.
          if (e.has(ADDRESS)) c.fields.set(ADDRESS, e.get(ADDRESS, 0u));
          c.fields.set(zl::u32_id(10), e.get(zl::u32_id(10), 0u));
          c.fields.set(zl::u32_id(7), e.get(zl::u32_id(7), 0u));
          c.fields.set(F808, "");
        } else {
          // The numbers shift here: the entry's 5 becomes the client's 7 and goes into the
          // history, and its 7 becomes the client's 10.
          addHistory(c.history, up, e.get(zl::u32_id(5), 0u));
          c.fields.set(zl::u32_id(10), e.get(zl::u32_id(7), 0u));
          c.fields.set(zl::u32_id(7), e.get(zl::u32_id(5), 0u));
          c.fields.set(F808, e.get(zl::string_id(13), string()));
        }
      }
    const uint32_t* cookie = reply.find(STD_COOKIE);
    if (cookie && *cookie != NONE) {
      zl::message q;
      q.set(SYS_TO, vector<uint32_t>(source_.begin(), source_.end()));
      q.set(SYS_CMD, CMD_GETALL);
      q.set(STD_FLAGS, 7u);
      q.set(STD_COOKIE, *cookie);
      post_ = postMessage(q, 6000, [this](const zl::message& r) { onPage(r); });
      last = false;
    }
  }
  if (!last) return;
  busy_ = false;
  if (!zl::isError(reply)) {
    prune();
    if (leasesChanged_) mergeLeases();
  }
  // Counted from the end of the walk, so a slow table delays the next poll() instead of piling up
  // requests.
  timer_ = zl::getRunner()->addTimer(POLL_TICKS, [this] { poll(); });
}

// Returns the smallest free id from 1 up, relying on the set's ascending order: with 1, 2 and 4 in
// use the loop stops at 4 with id 3. 0 is not given out, as Client uses it for no id yet.
uint32_t ClientMonitor::allocId() {
  uint32_t id = 1;
  for (uint32_t used : ids_) {
    if (used != id) break;
    ++id;
  }
  ids_.insert(id);
  return id;
}

// Ends each merge and each complete walk: unmarked clients go and free their ids, new ones get an
// id, and 802 is worked out again. The notification is sent even if nothing changed.
void ClientMonitor::prune() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->second.present) {
      ids_.erase(it->second.id);
      it = clients_.erase(it);
      continue;
    }
    if (!it->second.id) it->second.id = allocId();
    auto entry = entryOf_.find(it->first);
    it->second.fields.set(ENABLED_ENTRY, entry != entryOf_.end() && entry->second.second);
    ++it;
  }
  zl::message n;
  n.set(SYS_CMD, CMD_NOTIFY);
  sendNotify(n);
}

zl::message ClientMonitor::cmdGetAll(const zl::message& req) {
  chooseLater_.now();
  uint32_t from = req.get(STD_COOKIE, NONE), limit = req.get(STD_LIMIT, 0u);
  if (limit == 0) limit = 10000;
  auto it = clients_.begin();
  // The cookie is the id of the first client not yet sent. The map is ordered by MAC, so the id
  // has to be searched for; if that client was dropped between two pages the reader gets
  // ERR_NOTFOUND.
  if (from != NONE) {
    while (it != clients_.end() && it->second.id != from) ++it;
    if (it == clients_.end()) return zl::errorMsg(ERR_NOTFOUND, "");
  }
  vector<zl::message> list;
  unsigned total = 0;
  for (; it != clients_.end() && list.size() < limit; ++it) {
    zl::message o = it->second.fields;
    o.set(STD_ID, it->second.id);
    o.set(HISTORY, it->second.history);
    unsigned size = o.max_length();
    if (total + size > PAGE_BYTES) break;
    total += size;
    list.push_back(o);
  }
  zl::message reply;
  reply.set(STD_LIST, list);
  if (it != clients_.end()) reply.set(STD_COOKIE, it->second.id);
  return reply;
}

zl::message ClientMonitor::cmdUnknown(const zl::message& req, unsigned cmd) {
  chooseLater_.now();
  if (cmd != CMD_ALLOW && cmd != CMD_DENY) return zl::Handler::cmdUnknown(req, cmd);
  if (kind_ == ENTRIES_156 || !entries_) return zl::errorMsg(ERR_NOTIMP, "");
  Mac mac = req.get(MAC, Mac());
  if (mac.size() != 6) return zl::errorMsg(ERR_INVALID, "a MAC address of 6 bytes is needed");
  auto entry = entryOf_.find(mac);
  bool enabled = entry != entryOf_.end() && entry->second.second;
  RequestIdentity who = RequestIdentity::from(req);
  if (cmd == CMD_ALLOW) {
    // A disabled entry is not refused: its id is passed on below, so it is enabled in place and no
    // second entry is made for the MAC.
    if (enabled) return zl::errorMsg(ERR_EXISTS, "");
    zl::message f;
    f.set(STD_DISABLED, false);
    f.set(kind_ == WIFI_CLIENTS ? W_ENTRY_MAC : MAC, mac);
    uint32_t id = entries_->setObject(who, entry != entryOf_.end() ? entry->second.first : NONE, f, this, true);
    // A refusal of the entry's owner is the reply, not a silent success.
    if (id == NONE) return zl::errorMsg(ERR_FAILED, entries_->lastError());
    entryOf_[mac] = {id, true};
    return zl::message();
  }
  // A disabled entry counts as missing here, so command 8 leaves it in place.
  if (!enabled) return zl::errorMsg(ERR_NOTFOUND, "");
  entries_->removeObject(who, entry->second.first, this);
  entryOf_.erase(entry);
  return zl::message();
}

void ClientMonitor::subscriptionAdded(const zl::Subscription&) {
  chooseLater_.now();
  if (subscribers_++ != 0) return;
  // Without a radio only the count is kept; chooseRadio() starts the monitor once one appears.
  if (kind_ == ENTRIES_156 || radio_ != NONE) start();
}

void ClientMonitor::subscriptionRemoved(const zl::Subscription&) {
  chooseLater_.now();
  if (subscribers_ == 0 || --subscribers_ != 0) return;
  stop();
}

}  // namespace brisconf

/*
 * Keeps the tables behind a SCEP responder: its servers, the enrollment transactions they receive
 * and the one-time passwords, each good for a single use. Objects turn into messages and back
 * through save and load, where the store flags select the persistent form and other callers get a
 * reduced one. The server table holds a reference to the transaction table and removes entries
 * from it when a server goes away or a lifetime runs out. The expiry and rollover methods get the
 * current time as an argument, in seconds since the epoch.
 */
#include "services/vossa/scep/scep_tables.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <time.h>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/util.h"
#include "services/vossa/store/cert_store.h"
#include "services/vossa/certs/cert_util.h"
#include "services/vossa/logs.h"
#include "services/vossa/certs/request_parse.h"

namespace vossa {

namespace {

// These numbers identify the fields in stored records as well as in messages, so changing one
// makes that field of existing records unreadable.
const zl::u32_id kSrvCa(1), kSrvNextCa(3), kSrvDays(4), kSrvLifetime(5), kSrvVersion(0xfe0012);
const zl::string_id kSrvPath(2);

const zl::u32_id kTxCa(1), kTxState(2), kTxCreated(3), kTxServer(8), kTxCert(21);
const zl::string_id kTxKey(10), kTxClientId(5), kTxText(7);
const zl::bool_id kTxRa(9);
const zl::raw_id kTxRequest(6), kTxUpstream(20);

const zl::string_id kOtpPassword(1), kOtpHash(4);
const zl::u32_id kOtpExpiry(2), kOtpMinutes(51);
const zl::bool_id kOtpUsed(3);

uint32_t now() { return uint32_t(time(nullptr)); }

// The high nibble comes first: byte 0x3f becomes "3f", so n bytes give 2n characters.
string hexOf(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

string sha256Hex(const unsigned char* data, size_t len) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data, len, md);
  return hexOf(md, sizeof md);
}

string sha256Hex(const string& text) { return sha256Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }

// --- SCEP servers ---

void ScepServerObj::save(zl::message& m, unsigned flags) const {
  m.set(STD_DISABLED, disabled);
  m.set(kSrvCa, caId);
  m.set(kSrvPath, path);
  m.set(kSrvNextCa, nextCaId);
  m.set(kSrvDays, days);
  m.set(kSrvLifetime, lifetime);
  // Only stored records get this marker. load takes its absence there as the sign of an old
  // record, so a stored path "office" without it becomes "/scep/office".
  if (flags & SAVE_STORE) m.set(kSrvVersion, 1u);
}

void ScepServerObj::load(const zl::message& m, unsigned flags) {
  // Each field falls back to its present value, so a message that carries only some fields leaves
  // the others as they were.
  disabled = m.get(STD_DISABLED, disabled);
  caId = m.get(kSrvCa, caId);
  path = m.get(kSrvPath, path);
  nextCaId = m.get(kSrvNextCa, nextCaId);
  days = m.get(kSrvDays, days);
  lifetime = m.get(kSrvLifetime, lifetime);
  // Records written before paths carried their prefix.
  if ((flags & LOAD_STORE) && !m.find(kSrvVersion)) path = "/scep/" + path;
}

ScepServers::ScepServers(CertStore& store, AMap& transactions)
    : AMap("/zelu/store/cert/scep_server", 1, 0xfffffffeu), store_(store), transactions_(transactions) {}

// Needs an exact match and returns null without one. Disabled servers are found too, so the caller
// has to look at `disabled` itself.
ScepServerObj* ScepServers::byPath(const string& path) const {
  for (Object* o : objects()) {
    ScepServerObj* s = static_cast<ScepServerObj*>(o);
    if (s->path == path) return s;
  }
  return nullptr;
}

void ScepServers::copyObject(Object* dst, const Object* src) {
  *static_cast<ScepServerObj*>(dst) = *static_cast<const ScepServerObj*>(src);
}

// Shared by checkAdd and checkSet; an empty message means the object is accepted.
zl::message ScepServers::checkServer(ScepServerObj& s) {
  if (s.caId == kNone) return zl::failedMsg("Invalid CA!");
  CertObject* ca = store_.object(s.caId);
  if (ca && ca->params.notAfter && ca->params.notAfter < now()) return zl::failedMsg("CA certificate already expired!");
  // The prefix alone, six characters long, is enough to pass.
  if (s.path.size() < 6 || s.path.compare(0, 6, "/scep/") != 0) return zl::failedMsg("Path must start with /scep/");
  if (s.lifetime <= 299) return zl::failedMsg("minimum transaction lifetime is 5min");
  for (Object* o : objects()) {
    ScepServerObj* other = static_cast<ScepServerObj*>(o);
    // Comparing the ids lets a server that is being changed keep its own path.
    if (other->id() != s.id() && other->path == s.path) return zl::failedMsg("Path must be unique!");
  }
  if (looper()) looper()->setupLeave(0);
  return zl::message();
}

zl::message ScepServers::checkAdd(Object* obj) {
  ScepServerObj& s = *static_cast<ScepServerObj*>(obj);
  // The default is filled in before the check, which would refuse an empty path. It needs the
  // object's id to be set already: id 7 gives "/scep/server7".
  if (s.path.empty()) s.path = "/scep/server" + to_string(s.id());
  return checkServer(s);
}

zl::message ScepServers::checkSet(Object* obj, Object*) { return checkServer(*static_cast<ScepServerObj*>(obj)); }

void ScepServers::afterRemove(Object* obj) {
  uint32_t id = obj->id();
  // Entries are collected first and removed afterwards, because removing one inside the loop would
  // change the list being walked.
  vector<Object*> gone;
  for (Object* o : transactions_.objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    if (!t->ra && t->serverId == id) gone.push_back(o);
  }
  for (Object* o : gone) {
    infoLog() << "transaction expired: " << o->id() << endl;
    transactions_.remove(o);
  }
}

void ScepServers::expireTransactions(uint32_t t) {
  vector<Object*> gone;
  for (Object* o : transactions_.objects()) {
    ScepTransaction* txn = static_cast<ScepTransaction*>(o);
    if (txn->ra) continue;
    ScepServerObj* s = server(txn->serverId);
    // A transaction whose server no longer exists goes at once. With a lifetime of 3600, one
    // created at 1000 is still kept at 4600 and goes at 4601.
    if (!s || t - txn->created > s->lifetime) gone.push_back(o);
  }
  for (Object* o : gone) {
    infoLog() << "transaction expired: " << o->id() << endl;
    transactions_.remove(o);
  }
}

void ScepServers::rollExpiredCas(uint32_t t) {
  for (Object* o : objects()) {
    ScepServerObj* s = static_cast<ScepServerObj*>(o);
    CertObject* ca = s->disabled ? nullptr : store_.object(s->caId);
    // A CA is still good in the second of its notAfter, and a notAfter of 0 never triggers a
    // rollover.
    if (!ca || !ca->params.notAfter || ca->params.notAfter >= t) continue;
    if (!s->nextCaId) {
      errorLog() << "CA " << ca->label << " certificate expired, invalid SCEP server configuration!" << endl;
      continue;
    }
    infoLog() << "CA " << ca->label << " certificate expired, doing rollover" << endl;
    s->caId = s->nextCaId;
    // Clearing the successor means that a later expiry of the new CA ends in the error branch
    // above, unless another next CA has been set by then.
    s->nextCaId = 0;
    changed(s);
  }
}

// --- CA transactions ---

void ScepTransaction::save(zl::message& m, unsigned flags) const {
  m.set(kTxCa, caId);
  m.set(kTxState, state);
  m.set(kTxCreated, created);
  m.set(kTxKey, key);
  // The client's id is left out when it equals the key; load then restores it from the key.
  if (clientId != key) m.set(kTxClientId, clientId);
  m.set(kTxText, text);
  m.set(kTxServer, serverId);
  m.set(kTxRa, ra);
  m.set(STD_NAME, subject);
  // The request and the upstream certificate are written to the store only. Replies name the
  // certificate just when one has been issued.
  if (flags & SAVE_STORE) {
    m.set(kTxRequest, requestDer);
    m.set(kTxCert, certId);
    if (!upstreamCert.empty()) m.set(kTxUpstream, upstreamCert);
  } else if (certId != kNone) {
    m.set(kTxCert, certId);
  }
}

void ScepTransaction::load(const zl::message& m, unsigned) {
  caId = m.get(kTxCa, caId);
  state = m.get(kTxState, state);
  created = m.get(kTxCreated, created);
  key = m.get(kTxKey, key);
  // Has to come after the key is loaded, since the key is the fallback value.
  clientId = m.get(kTxClientId, key);
  text = m.get(kTxText, text);
  serverId = m.get(kTxServer, serverId);
  ra = m.get(kTxRa, ra);
  subject = m.get(STD_NAME, subject);
  if (const vector<unsigned char>* der = m.find(kTxRequest)) requestDer = *der;
  certId = m.get(kTxCert, certId);
  if (const vector<unsigned char>* up = m.find(kTxUpstream)) upstreamCert = *up;
}

ScepTransactions::ScepTransactions() : AMap("/zelu/store/cert/scep_ca_transactions", 1, 0xfffffffeu) {
  set_policy(1, 0x80);
}

// Matches RA transactions as well, unlike byClientId, which skips them.
ScepTransaction* ScepTransactions::byKey(const string& key, uint32_t serverId) const {
  for (Object* o : objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    if (t->key == key && t->serverId == serverId) return t;
  }
  return nullptr;
}

ScepTransaction* ScepTransactions::byClientId(const string& clientId, uint32_t serverId) const {
  for (Object* o : objects()) {
    ScepTransaction* t = static_cast<ScepTransaction*>(o);
    if (!t->ra && t->clientId == clientId && t->serverId == serverId) return t;
  }
  return nullptr;
}

namespace {

// `created` counts whole seconds, so arrival decides between transactions of the same second.
// Since arrival is not stored, reloaded ones have 0 and count as older.
bool older(const ScepTransaction* a, const ScepTransaction* b) {
  return a->created != b->created ? a->created < b->created : a->arrival < b->arrival;
}

}  // namespace

void ScepTransactions::makeRoom(uint32_t serverId, bool ra, const IPAddr6& client) {
  // Each pass drops at most one transaction and then counts again from scratch, since the removal
  // makes the list and both pointers stale. On return the client has at most 15 pending and the
  // server at most 127, which leaves room for one more.
  for (;;) {
    unsigned ofServer = 0, ofClient = 0;
    ScepTransaction* oldestOfServer = nullptr;
    ScepTransaction* oldestOfClient = nullptr;
    for (Object* o : objects()) {
      ScepTransaction* t = static_cast<ScepTransaction*>(o);
      if (t->ra != ra || t->serverId != serverId || !t->pending()) continue;
      ++ofServer;
      if (!oldestOfServer || older(t, oldestOfServer)) oldestOfServer = t;
      if (t->client == client) {
        ++ofClient;
        if (!oldestOfClient || older(t, oldestOfClient)) oldestOfClient = t;
      }
    }
    // The client's cap is tested first, so a client with 16 pending loses its own oldest one and
    // not that of somebody else.
    ScepTransaction* drop = ofClient >= kMaxPendingPerClient ? oldestOfClient
                            : ofServer >= kMaxPendingPerServer ? oldestOfServer
                                                               : nullptr;
    if (!drop) return;
    cout << "dropping pending scep transaction " << drop->clientId << ": too many pending" << endl;
    remove(drop);
  }
}

void ScepTransactions::copyObject(Object* dst, const Object* src) {
  *static_cast<ScepTransaction*>(dst) = *static_cast<const ScepTransaction*>(src);
}

// Refuses whatever object it is given; a user's grant goes through cmdUnknown instead.
zl::message ScepTransactions::checkAdd(Object*) { return zl::errorMsg(ERR_INUSE, ""); }
zl::message ScepTransactions::checkSet(Object*, Object*) { return zl::errorMsg(ERR_INUSE, ""); }

zl::message ScepTransactions::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1) {
    cout << "notimp: " << cmd << endl;
    return zl::errorMsg(ERR_NOTIMP, "");
  }
  ScepTransaction* t = static_cast<ScepTransaction*>(find(req.get(STD_ID, 0u)));
  if (!t) return zl::errorMsg(ERR_NOTFOUND, "");
  if (t->ra) return zl::failedMsg("RA transactions are read-only!");
  // Only a waiting transaction can be granted, so repeating the command fails and one that is
  // already authorized keeps its state.
  if (t->state != TXN_WAITING) return zl::failedMsg("not in pending state!");
  t->state = TXN_GRANTED;
  changed(t);
  infoLog() << "granted certificate enrollment transaction " << t->clientId << endl;
  return zl::message();
}

// --- one-time passwords ---

void ScepOtp::save(zl::message& m, unsigned flags) const {
  m.set(kOtpUsed, used);
  // The hash goes into the stored form only; replies do not contain it.
  if (flags & SAVE_STORE) {
    m.set(kOtpHash, hash);
    m.set(kOtpExpiry, expiry);
    return;
  }
  // Replies carry the expiry as a second of the system's uptime.
  uint32_t t = now();
  // With 120 seconds left at an uptime of 5000 the reply says 5120; an expired password gives 0
  // and is flagged invalid.
  m.set(kOtpExpiry, expiry > t ? zl::getUptime() + (expiry - t) : 0u);
  m.set(STD_INVALID, expiry <= t);
}

void ScepOtp::load(const zl::message& m, unsigned flags) {
  used = m.get(kOtpUsed, used);
  // Outside the store only the used flag is taken over, so a message cannot replace the hash or
  // extend the expiry.
  if (!(flags & LOAD_STORE)) return;
  hash = m.get(kOtpHash, hash);
  expiry = m.get(kOtpExpiry, expiry);
  if (expiry < now()) expiry = 0;
}

ScepOtps::ScepOtps() : AMap("/zelu/store/cert/scep_otp", 1, 0xfffffffeu) { set_policy(1, 0x80); }

void ScepOtps::copyObject(Object* dst, const Object* src) {
  *static_cast<ScepOtp*>(dst) = *static_cast<const ScepOtp*>(src);
}

zl::message ScepOtps::checkAdd(Object*) { return zl::errorMsg(ERR_INUSE, ""); }
zl::message ScepOtps::checkSet(Object*, Object*) { return zl::errorMsg(ERR_INUSE, ""); }

bool ScepOtps::consume(const string& password, uint32_t t) {
  if (password.empty()) return false;
  string h = sha256Hex(password);
  for (Object* o : objects()) {
    ScepOtp* p = static_cast<ScepOtp*>(o);
    // Used passwords stay in the table until they expire, so the flag has to be tested here. At t
    // equal to expiry the password no longer counts, which agrees with expire().
    if (!p->used && p->expiry > t && p->hash == h) {
      p->used = true;
      changed(p);
      return true;
    }
  }
  return false;
}

void ScepOtps::expire(uint32_t t) {
  vector<Object*> gone;
  for (Object* o : objects())
    if (static_cast<ScepOtp*>(o)->expiry <= t) gone.push_back(o);
  for (Object* o : gone) remove(o);
}

zl::message ScepOtps::cmdUnknown(const zl::message& req, unsigned cmd) {
  if (cmd != 1) {
    cerr << "notimp: " << cmd << endl;
    return zl::errorMsg(ERR_NOTIMP, "");
  }
  uint32_t seconds = req.get(kOtpMinutes, 5u) * 60u;
  // The minutes are tested as well because the product can wrap: 71582789 minutes times 60 is 44
  // in 32 bits. The longest lifetime accepted is 60 minutes, or 3600 seconds.
  if (req.get(kOtpMinutes, 5u) > 60 || seconds >= 3604) return zl::failedMsg("Too long lifetime for OTP!");
  unsigned char raw[10];
  if (RAND_bytes(raw, sizeof raw) != 1) return zl::failedMsg("no random bytes");
  string password = zl::hexdump(raw, sizeof raw, 32);
  ScepOtp* p = new ScepOtp;
  p->hash = sha256Hex(password);
  p->expiry = now() + seconds;
  // A refused object still belongs to this method and is deleted; after a successful add the table
  // keeps it.
  if (!add(p)) {
    delete p;
    return zl::failedMsg("no free id");
  }
  zl::message reply;
  reply.set(STD_ID, p->id());
  // This reply is the last place where the plain password exists, as the object holds just its
  // hash.
  reply.set(kOtpPassword, password);
  return reply;
}

}  // namespace vossa

#include "services/snmp/context.h"

#include <string.h>

#include "services/snmp/ber.h"
#include "services/snmp/communities.h"
#include "services/snmp/mib.h"
#include "services/snmp/usm.h"
#include "services/snmp/v3_seal.h"

namespace {

const unsigned kMaxRepetitions = 50;
// A get-bulk reply carries at most this many bytes of varbinds, or four
// times the request's size when that is more (within the reply limit), so a
// small request from a forged source cannot be turned into a large reply.
const unsigned kBulkVarbinds = 1472;
const unsigned kBulkFactor = 4;
// Room for the length bytes that closing the open sequences may still add.
const unsigned kCloseSlack = 16;
// Bytes reserved for a reply when it is started (a usual reply fits).
const unsigned kReplyRoom = 2048;
// Room for the encryption's padding and the encrypted PDU's header.
const unsigned kPrivSlack = 24;
const uint32_t kTimeWindow = 150;

enum : unsigned {
  V3_UNSUPPORTED_SEC_LEVEL = 0,
  V3_NOT_IN_TIME_WINDOW = 1,
  V3_UNKNOWN_USER = 2,
  V3_UNKNOWN_ENGINE_ID = 3,
  V3_WRONG_DIGEST = 4,
  V3_DECRYPTION_ERROR = 5,
};

struct RequestVar {
  Oid oid;
  unsigned char tag = ber::NUL;
  const unsigned char* content = nullptr;
  unsigned len = 0;
};

// SNMPv2 error statuses as SNMPv1 knows them.
unsigned v1Error(unsigned e) {
  switch (e) {
    case mib::NO_ERROR:
    case mib::TOO_BIG:
    case mib::NO_SUCH_NAME:
    case mib::BAD_VALUE:
    case mib::READ_ONLY:
    case mib::GEN_ERR:
      return e;
    case mib::WRONG_VALUE:
    case mib::WRONG_ENCODING:
    case mib::WRONG_TYPE:
    case mib::WRONG_LENGTH:
    case mib::INCONSISTENT_VALUE:
      return mib::BAD_VALUE;
    case mib::NO_ACCESS:
    case mib::NOT_WRITABLE:
    case mib::NO_CREATION:
    case mib::INCONSISTENT_NAME:
    case mib::AUTHORIZATION_ERROR:
      return mib::NO_SUCH_NAME;
    default:
      return mib::GEN_ERR;
  }
}

class Request {
 public:
  Request(AgentView& agent, const unsigned char* data, unsigned len)
      : agent_(agent), in_(data, len), requestLen_(len), limit_(agent.maxReply) {}
  bool run(const IPAddr6& from, const Community* forced, vector<unsigned char>& reply);
  // The reply is written into `room`'s block (which it leaves empty).
  void takeRoom(vector<unsigned char>& room) {
    out_.bytes.swap(room);
    out_.bytes.clear();
  }
  // The request's info text, written to the info stream in one piece.
  void writeInfo() {
    if (agent_.info && !log_.empty()) agent_.info->write(log_.data(), log_.size());
  }

 private:
  void info(const char* text) {
    if (agent_.info) log_ += text;
  }
  void debug(const char* a, const string& b = string()) {
    if (agent_.debug) *agent_.debug << a << b << endl;
  }
  bool readPdu();
  bool runV3(const IPAddr6& from, vector<unsigned char>& reply);
  // A Report of usmStats counter `err`; false when the request is not reportable.
  bool report(unsigned err, vector<unsigned char>& reply);
  bool dispatch(const Community* c, vector<unsigned char>& reply);
  // The reply up to its varbind list, opened.
  void startReply(unsigned status, unsigned index, unsigned char tag = ber::PDU_RESPONSE);
  // Appends one varbind; false (nothing added) when the reply would grow
  // past the limit.
  bool addVarbind(const Oid& oid, const SnmpValue& v);
  bool addRequestVarbind(const RequestVar& rv);
  void finish(vector<unsigned char>& reply);
  // A reply that holds the request's varbinds as they came.
  bool errorReply(unsigned status, unsigned index, vector<unsigned char>& reply);
  bool tooBig(vector<unsigned char>& reply);

  bool doGet(vector<unsigned char>& reply);
  bool doGetNext(vector<unsigned char>& reply);
  bool doGetBulk(vector<unsigned char>& reply);
  bool doSet(vector<unsigned char>& reply);
  // get-next for v1, which cannot carry Counter64 values: those are passed.
  void next(const Oid& from, MibAnswer& a);

  AgentView& agent_;
  string log_;
  InStream in_;
  unsigned requestLen_;
  OutStream out_;
  int version_ = -1;
  string community_;
  unsigned rights_ = 0;
  unsigned char pdu_ = 0xff;
  uint32_t reqId_ = 0, nonRepeaters_ = 0, maxRepetitions_ = 0;
  vector<RequestVar> vars_;
  unsigned limit_;
  // v3
  V3Params v3_;
  const Community* user_ = nullptr;
  unsigned replyLevel_ = 0;
  string salt_;
};

bool Request::readPdu() {
  int tag = in_.peekTag();
  pdu_ = (unsigned char)(tag < 0 ? 0xff : tag);
  if (in_.enterSeq() < 0) return false;
  if (!in_.readU32(reqId_) || !in_.readU32(nonRepeaters_) || !in_.readU32(maxRepetitions_)) return false;
  if (in_.enterSeq() < 0) return false;
  while (!in_.atEnd()) {
    RequestVar v;
    if (in_.enterSeq() < 0 || !in_.readOid(v.oid) || !in_.readAny(v.tag, v.content, v.len)) return false;
    in_.exitSeq();
    vars_.push_back(v);
  }
  in_.exitSeq();
  return true;
}

void Request::startReply(unsigned status, unsigned index, unsigned char tag) {
  out_.reset();
  // Room for a usual reply at once: the varbinds are appended without
  // growing the buffer again and again.
  out_.bytes.reserve(limit_ < kReplyRoom ? limit_ : kReplyRoom);
  out_.enterSeq();
  out_.writeInt(uint32_t(version_));
  if (version_ == 3) {
    V3Params r;
    r.msgID = v3_.msgID;
    r.msgMaxSize = agent_.maxReply;
    unsigned char flags = (unsigned char)((replyLevel_ >= 1 ? 1 : 0) | (replyLevel_ == 2 ? 2 : 0));
    r.msgFlags.assign(reinterpret_cast<const char*>(&flags), 1);
    r.msgSecurityModel = 3;
    r.engineID = agent_.engineId;
    r.engineBoots = agent_.engineBoots;
    r.engineTime = agent_.engineTime;
    r.userName = v3_.userName;
    if (replyLevel_ >= 1) r.authParams.assign(usm::kAuthParamsLen, '\0');
    if (replyLevel_ == 2) r.privParams = salt_;
    r.contextEngineID = agent_.engineId;
    r.contextName = v3_.contextName;
    out_.level = replyLevel_;
    out_.writeV3Header(r);
  } else {
    out_.writeString(community_);
  }
  out_.enterSeq(tag);
  out_.writeInt(reqId_);
  out_.writeInt(status);
  out_.writeInt(index);
  out_.enterSeq();
}

bool Request::addVarbind(const Oid& oid, const SnmpValue& v) {
  unsigned mark = out_.size();
  out_.enterSeq();
  if (!out_.writeOid(oid) || !encodeValue(out_, v)) {
    out_.exitSeq();  // the varbind's own sequence, cut back below
    out_.truncate(mark);
    return true;  // nothing BER can carry: left out
  }
  out_.exitSeq();
  if (out_.size() + kCloseSlack > limit_) {
    out_.truncate(mark);
    return false;
  }
  return true;
}

bool Request::addRequestVarbind(const RequestVar& rv) {
  unsigned mark = out_.size();
  out_.enterSeq();
  if (!out_.writeOid(rv.oid)) {
    out_.exitSeq();
    out_.truncate(mark);
    return true;
  }
  out_.writeBytes(rv.content, rv.len, rv.tag);
  out_.exitSeq();
  if (out_.size() + kCloseSlack > limit_) {
    out_.truncate(mark);
    return false;
  }
  return true;
}

void Request::finish(vector<unsigned char>& reply) {
  if (version_ != 3) {
    while (out_.depth() > 0) out_.exitSeq();
    reply.swap(out_.bytes);
    return;
  }
  if (!sealV3Message(out_, replyLevel_, user_, agent_.engineBoots, agent_.engineTime, salt_)) {
    reply.clear();
    return;
  }
  reply.swap(out_.bytes);
}

bool Request::errorReply(unsigned status, unsigned index, vector<unsigned char>& reply) {
  debug("error: ", mib::errorName(status));
  if (version_ == 0) status = v1Error(status);
  startReply(status, index);
  for (const RequestVar& rv : vars_)
    if (!addRequestVarbind(rv)) return tooBig(reply);
  finish(reply);
  return true;
}

bool Request::tooBig(vector<unsigned char>& reply) {
  debug("error: ", mib::errorName(mib::TOO_BIG));
  startReply(mib::TOO_BIG, 0);
  if (version_ == 0) {
    // SNMPv1 echoes the request's variables; when even they do not fit
    // there is no reply to give.
    for (const RequestVar& rv : vars_)
      if (!addRequestVarbind(rv)) return false;
  }
  finish(reply);
  return true;
}

void Request::next(const Oid& from, MibAnswer& a) {
  agent_.mib->getNext(from, rights_, a);
  while (version_ == 0 && a.value.tag == ber::COUNTER64) {
    Oid at = a.oid;
    agent_.mib->getNext(at, rights_, a);
  }
}

bool Request::doGet(vector<unsigned char>& reply) {
  vector<MibAnswer> answers;
  answers.resize(vars_.size());
  for (unsigned i = 0; i < vars_.size(); ++i) {
    agent_.mib->get(vars_[i].oid, rights_, answers[i]);
    if (version_ == 0 && (answers[i].value.isException() || answers[i].value.tag == ber::COUNTER64))
      return errorReply(mib::NO_SUCH_NAME, i + 1, reply);
  }
  startReply(0, 0);
  for (const MibAnswer& a : answers)
    if (!addVarbind(a.oid, a.value)) return tooBig(reply);
  finish(reply);
  return true;
}

bool Request::doGetNext(vector<unsigned char>& reply) {
  vector<MibAnswer> answers;
  answers.resize(vars_.size());
  for (unsigned i = 0; i < vars_.size(); ++i) {
    next(vars_[i].oid, answers[i]);
    if (version_ == 0 && answers[i].value.isException()) return errorReply(mib::NO_SUCH_NAME, i + 1, reply);
  }
  startReply(0, 0);
  for (const MibAnswer& a : answers)
    if (!addVarbind(a.oid, a.value)) return tooBig(reply);
  finish(reply);
  return true;
}

bool Request::doGetBulk(vector<unsigned char>& reply) {
  // Negative counts are taken as 0.
  unsigned n = nonRepeaters_ >= 0x80000000u ? 0 : nonRepeaters_;
  unsigned m = maxRepetitions_ >= 0x80000000u ? 0 : maxRepetitions_;
  if (n > vars_.size()) n = unsigned(vars_.size());
  if (m > kMaxRepetitions) m = kMaxRepetitions;
  startReply(0, 0);
  unsigned start = out_.size();
  unsigned budget = requestLen_ * kBulkFactor > kBulkVarbinds ? requestLen_ * kBulkFactor : kBulkVarbinds;
  // One varbind: false (nothing added) when it would pass the reply limit
  // or, after the first, the budget of varbind bytes.
  auto add = [&](const MibAnswer& x) {
    unsigned mark = out_.size();
    if (!addVarbind(x.oid, x.value)) return false;
    if (mark != start && out_.size() - start > budget) {
      out_.truncate(mark);
      return false;
    }
    return true;
  };
  MibAnswer a;
  for (unsigned i = 0; i < n; ++i) {
    next(vars_[i].oid, a);
    if (!add(a)) {
      // What fits is the answer; not even one variable is tooBig.
      if (i == 0) return tooBig(reply);
      finish(reply);
      return true;
    }
  }
  vector<MibAnswer> last;
  last.resize(vars_.size() - n);
  for (unsigned j = 0; j < last.size(); ++j) last[j].oid = vars_[n + j].oid;
  Oid from;  // its block is reused from step to step
  for (unsigned r = 0; r < m; ++r) {
    bool allEnded = true;
    for (unsigned j = 0; j < last.size(); ++j) {
      if (last[j].value.tag != ber::END_OF_MIB_VIEW) {
        from = last[j].oid;
        next(from, last[j]);
      }
      if (last[j].value.tag != ber::END_OF_MIB_VIEW) allEnded = false;
      if (!add(last[j])) {
        // What fits is the answer; not even one repetition is tooBig.
        if (r == 0 && j == 0 && n == 0) return tooBig(reply);
        finish(reply);
        return true;
      }
    }
    if (allEnded) break;
  }
  finish(reply);
  return true;
}

bool Request::doSet(vector<unsigned char>& reply) {
  struct Change {
    MibNode* node;
    Oid suffix;
    SnmpValue value;
    SnmpValue old;
    bool hasOld;
  };
  vector<Change> changes;
  changes.resize(vars_.size());
  // Every variable is checked before anything is written.
  for (unsigned i = 0; i < vars_.size(); ++i) {
    Change& c = changes[i];
    const RequestVar& rv = vars_[i];
    if (!decodeValue(rv.tag, rv.content, rv.len, c.value) || c.value.tag == ber::NUL || c.value.isException()) {
      bool known = rv.tag == ber::INTEGER || rv.tag == ber::OCTETS || rv.tag == ber::OBJECT_ID ||
                   rv.tag == ber::IPADDRESS || rv.tag == ber::COUNTER32 || rv.tag == ber::GAUGE32 ||
                   rv.tag == ber::TIMETICKS || rv.tag == ber::OPAQUE || rv.tag == ber::COUNTER64;
      return errorReply(known ? mib::WRONG_VALUE : mib::WRONG_TYPE, i + 1, reply);
    }
    unsigned err = mib::NO_ERROR;
    c.node = agent_.mib->findForSet(rv.oid, rights_, c.suffix, &err);
    if (!c.node) return errorReply(err, i + 1, reply);
    err = c.node->checkSet(c.suffix, c.value);
    if (err != mib::NO_ERROR) return errorReply(err, i + 1, reply);
  }
  for (unsigned i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    c.hasOld = c.node->get(c.suffix, c.old);
    unsigned err = c.node->set(c.suffix, c.value);
    if (err == mib::NO_ERROR) continue;
    // Put back what was written before this one.
    bool undone = true;
    for (unsigned k = i; k-- > 0;) {
      if (!changes[k].hasOld || changes[k].node->set(changes[k].suffix, changes[k].old) != mib::NO_ERROR)
        undone = false;
    }
    if (i == 0) return errorReply(err, 1, reply);
    return errorReply(undone ? mib::COMMIT_FAILED : mib::UNDO_FAILED, i + 1, reply);
  }
  startReply(0, 0);
  for (const RequestVar& rv : vars_)
    if (!addRequestVarbind(rv)) return tooBig(reply);
  finish(reply);
  return true;
}

bool Request::dispatch(const Community* c, vector<unsigned char>& reply) {
  rights_ = (c->read ? unsigned(Oid::ACC_READ) : 0u) | (c->write ? unsigned(Oid::ACC_WRITE) : 0u);
  switch (pdu_) {
    case ber::PDU_GET:
      if (!c->read) return errorReply(mib::NO_SUCH_NAME, 0, reply);
      return doGet(reply);
    case ber::PDU_GETNEXT:
      if (!c->read) return errorReply(mib::NO_SUCH_NAME, 0, reply);
      return doGetNext(reply);
    case ber::PDU_GETBULK:
      if (version_ == 0) break;
      if (!c->read) return errorReply(mib::NO_SUCH_NAME, 0, reply);
      return doGetBulk(reply);
    case ber::PDU_SET:
      if (!c->write) return errorReply(mib::READ_ONLY, 0, reply);
      return doSet(reply);
    default:
      break;
  }
  if (agent_.debug) *agent_.debug << "unknown request command: " << unsigned(pdu_) << endl;
  return false;
}

bool Request::run(const IPAddr6& from, const Community* forced, vector<unsigned char>& reply) {
  version_ = in_.getVersion();
  if (!forced && agent_.info) {
    // The version is -1 to 3: one digit.
    log_.reserve(64);
    log_ += "packet(v";
    log_ += char('0' + (version_ + 1));
    log_ += ") from: ";
    log_ += from.str(true);
  }
  if (version_ < 0) {
    info(" -- bad version\n");
    return false;
  }
  if (version_ == 3) {
    if (forced) return false;
    return runV3(from, reply);
  }
  if (!in_.readString(community_)) {
    info(" -- bad community\n");
    return false;
  }
  const Community* c = forced;
  if (!c) {
    // The community's name is a password: it is never logged.
    c = agent_.communities->findCommunity(community_);
    if (!c || c->security != 0 || !c->allows(from)) {
      info(" -- permission denied\n");
        return false;
    }
    if (agent_.info) log_ += '\n';
  }
  if (!readPdu()) {
    debug("bad packet");
    return false;
  }
  return dispatch(c, reply);
}

bool Request::report(unsigned err, vector<unsigned char>& reply) {
  if (agent_.usmStats) ++agent_.usmStats[err];
  if (agent_.debug) *agent_.debug << "v3 err: " << err << endl;
  if (!(v3_.flags() & 4)) return false;  // not reportable
  if (replyLevel_ == 0) user_ = nullptr;
  startReply(0, 0, ber::PDU_REPORT);
  Oid oid("1.3.6.1.6.3.15.1.1");
  oid.append(err + 1).append(0);
  addVarbind(oid, SnmpValue::number(ber::COUNTER32, agent_.usmStats ? agent_.usmStats[err] : 0));
  finish(reply);
  return !reply.empty();
}

static uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

bool Request::runV3(const IPAddr6& from, vector<unsigned char>& reply) {
  if (!in_.readV3Header(v3_) || v3_.msgSecurityModel != 3) {
    info(" -- bad v3 info\n");
    return false;
  }
  if (agent_.info) log_ += '\n';
  if (v3_.msgMaxSize < limit_) limit_ = v3_.msgMaxSize;
  if (limit_ < kPrivSlack + 64) return false;
  limit_ -= kPrivSlack;
  unsigned level = in_.level();
  replyLevel_ = 0;
  // A plain request's PDU is readable: its request-id goes into a Report.
  if (level == 0 && !readPdu()) {
    debug("bad packet");
    return false;
  }
  if (v3_.engineID.compare(agent_.engineId) != 0) return report(V3_UNKNOWN_ENGINE_ID, reply);
  if (agent_.info) {
    log_ += "v3 user: ";
    log_ += v3_.userName;
    log_ += '\n';
  }
  const Community* u = agent_.communities->findCommunity(v3_.userName);
  if (!u || !u->allows(from)) {
    info("unknown community or not allowed\n");
    return report(V3_UNKNOWN_USER, reply);
  }
  if (level < u->security) {
    if (agent_.debug) *agent_.debug << "bad v3 packet security level: " << level << endl;
    return report(V3_UNSUPPORTED_SEC_LEVEL, reply);
  }
  if (level >= 1) {
    // Keys made for another engine ID cannot check anything.
    bool keys = !u->authKey.empty() && u->keysEngine.compare(agent_.engineId) == 0;
    if (!keys || v3_.authParams.size() != usm::kAuthParamsLen ||
        !usm::verify(u->authKey, u->authProto, in_.bytes(), v3_.authOffset)) {
      debug("bad v3 packet signature");
      return report(V3_WRONG_DIGEST, reply);
    }
    if (v3_.engineBoots != agent_.engineBoots || agent_.engineBoots == 0x7fffffffu ||
        distance(v3_.engineTime, agent_.engineTime) > kTimeWindow) {
      // Signed, so the manager may believe the boots and time it carries.
      user_ = u;
      replyLevel_ = 1;
      return report(V3_NOT_IN_TIME_WINDOW, reply);
    }
    if (level == 2) {
      unsigned start = in_.pos();
      string enc;
      vector<unsigned char> plain;
      if (u->privKey.empty() || !in_.readString(enc) || enc.empty() ||
          !usm::crypt(false, u->privProto, u->privKey, v3_.engineBoots, v3_.engineTime, v3_.privParams,
                      vector<unsigned char>(enc.begin(), enc.end()), plain)) {
        debug("unsupported v3 security level");
        return report(V3_DECRYPTION_ERROR, reply);
      }
      in_.replaceTail(start, plain);
    }
    if (!in_.readScopedHeader(v3_) || !readPdu()) {
      if (level == 2) return report(V3_DECRYPTION_ERROR, reply);
      debug("bad packet");
      return false;
    }
  }
  user_ = u;
  replyLevel_ = level;
  if (level == 2) {
    salt_ = usm::makeSalt(u->privProto, agent_.engineBoots);
    if (salt_.empty()) return false;
  }
  return dispatch(u, reply);
}

}  // namespace

bool processRequest(AgentView& agent, const unsigned char* data, unsigned len, const IPAddr6& from,
                    const Community* forced, vector<unsigned char>& reply) {
  Request r(agent, data, len);
  // The reply is written into the caller's block.
  r.takeRoom(reply);
  bool answered = r.run(from, forced, reply);
  r.writeInfo();
  return answered;
}

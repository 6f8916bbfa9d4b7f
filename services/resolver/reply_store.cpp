/*
 * Picks, record by record, what of an upstream reply goes into the cache. storeReply builds a
 * ReplyFilter, which counts the reply's record sets and notes the question's route, then asks it
 * about each record. If every record passes, the reply is inserted as it is; otherwise a reduced
 * copy is inserted.
 */
#include "services/resolver/reply_store.h"

#include <string.h>

#include "core/tree.h"
#include "services/resolver/resolver.h"

namespace {

string lowerText(const DnsName& n) {
  string t = nameToText(n);
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] >= 'A' && t[i] <= 'Z') t[i] = char(t[i] - 'A' + 'a');
  return t;
}

class ReplyFilter {
 public:
  // Counting finishes here because keeps() needs the size of a whole set before it judges the
  // set's first record. Without exactly one question, setSizes_ stays empty and checkRoutes_
  // false, so keeps() accepts every record.
  ReplyFilter(DnsResolver& res, const DnsMessage& reply) : res_(res) {
    if (reply.questions.size() != 1) return;
    StaticResult q = route(reply.questions[0].name);
    // Without forwarding or other scanned entries every name takes the
    // server list: nothing to compare.
    checkRoutes_ = q.scanned;
    question_ = routeText(q);
    const vector<DnsRecord>* secs[] = {&reply.answer, &reply.authority, &reply.additional};
    for (unsigned s = 0; s < 3; ++s)
      for (const DnsRecord& r : *secs[s])
        if (DnsCache::setCapped(r.type)) ++setSizes_[setKey(s, r)];
  }

  bool keeps(unsigned section, const DnsRecord& r) {
    if (DnsCache::setCapped(r.type)) {
      auto it = setSizes_.find(setKey(section, r));
      if (it != setSizes_.end() && it->second > DnsCache::kSetCap) return false;
    }
    if (!checkRoutes_) return true;
    string owner = lowerText(r.name);
    auto it = sameRoute_.find(owner);
    if (it != sameRoute_.end()) return it->second;
    bool same = routeText(route(r.name)) == question_;
    sameRoute_[owner] = same;
    return same;
  }

 private:
  StaticResult route(const DnsName& name) {
    if (!res_.lookupStatic) return StaticResult();
    vector<DnsRecord> scratch;
    return res_.lookupStatic(name, DnsType::A, scratch);
  }
  // The forwarding target as text ("" for the server list).
  static string routeText(const StaticResult& s) {
    // A forward to an IPv4 address alone gives the address followed by "||", so a forward never
    // compares equal to the empty text of the server list.
    if (!s.hasForward()) return string();
    string t = s.forward4.addr ? s.forward4.str() : string();
    t += "|";
    if (!s.forward6.empty()) t += s.forward6.str(false);
    t += "|";
    t += s.forwardName;
    return t;
  }
  // The section is part of the key: A records in the answer count under "0:1:" plus the owner,
  // those in additional under "2:1:".
  static string setKey(unsigned section, const DnsRecord& r) {
    return to_string(section) + ":" + to_string(unsigned(r.type)) + ":" + lowerText(r.name);
  }

  DnsResolver& res_;
  bool checkRoutes_ = false;
  string question_;
  map<string, unsigned> setSizes_;
  // Verdict by lower-case owner name, so a name with many records is looked up once.
  map<string, bool> sameRoute_;
};

}  // namespace

bool storeReply(DnsResolver& res, const DnsMessage& reply, const string& addressList) {
  ReplyFilter f(res, reply);
  const vector<DnsRecord>* from[] = {&reply.answer, &reply.authority, &reply.additional};
  vector<unsigned char> keep[3];
  bool all = true;
  for (unsigned s = 0; s < 3; ++s)
    for (const DnsRecord& r : *from[s]) {
      keep[s].push_back(f.keeps(s, r));
      all = all && keep[s].back();
    }
  if (all) {
    res.cache().insertReply(reply, addressList);
    return true;
  }
  DnsMessage kept;
  // The header is copied whole, so the reduced message keeps the reply's flags and rcode.
  memcpy(kept.header, reply.header, sizeof kept.header);
  kept.questions = reply.questions;
  vector<DnsRecord>* to[] = {&kept.answer, &kept.authority, &kept.additional};
  for (unsigned s = 0; s < 3; ++s)
    for (size_t i = 0; i < from[s]->size(); ++i)
      if (keep[s][i]) to[s]->push_back((*from[s])[i]);
  res.cache().insertReply(kept, addressList);
  // Records dropped from authority or additional alone still give true.
  return kept.answer.size() == reply.answer.size();
}

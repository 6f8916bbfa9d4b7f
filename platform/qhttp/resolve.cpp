/*
 * Turns a host name into one address list by running two posts side by side and joining their
 * replies. resolve() drops the earlier lookup, then posts once per family; onReply() files each
 * answer under its family and reports when the count of open posts reaches zero. Both replies
 * carry a raw pointer to the resolver, so cancel() must withdraw them before it goes away.
 */
#include "platform/qhttp/resolve.h"

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"

namespace http {

namespace {
const zl::string_id DNS_NAME(3);
const zl::bool_id DNS_NO_DOH(12);
const zl::be32_id DNS_FIRST4(4);
const zl::be32_array_id DNS_ADDRS4(6);
const zl::addr6_id DNS_FIRST6(10);
const zl::addr6_array_id DNS_ADDRS6(11);
}  // namespace

void HostResolver::resolve(const string& host, unsigned timeoutMs, Callback cb) {
  // Must run before from_ is reassigned, because the old posts are withdrawn through the handler
  // that sent them.
  cancel();
  host_ = host;
  cb_ = static_cast<Callback&&>(cb);
  v4_.clear();
  v6_.clear();
  from_ = owner_ ? owner_ : zl::getLooper();
  if (!from_) {
    // No loop to post from: nothing can answer.
    string err = "could not resolve " + host_;
    Callback c = static_cast<Callback&&>(cb_);
    c(vector<IPAddr6>(), err);
    return;
  }
  for (int fam = 0; fam < 2; ++fam) {
    zl::message m;
    vector<unsigned> to;
    to.push_back(DNS_SERVICE);
    m.set(SYS_TO, to);
    m.set(SYS_CMD, fam ? DNS_CMD_RESOLVE6 : DNS_CMD_RESOLVE);
    m.set(DNS_NAME, host_);
    m.set(DNS_NO_DOH, true);
    bool v6 = fam == 1;
    ++posts_;
    unsigned id = from_->postMessage(std::move(m), timeoutMs, [this, v6](const zl::message& r) { onReply(v6, r); });
    (v6 ? post6_ : post4_) = id;
  }
}

void HostResolver::cancel() {
  if (from_) {
    from_->cancelPost(post4_);
    from_->cancelPost(post6_);
  }
  post4_ = post6_ = 0xffffffffu;
  posts_ = 0;
  cb_ = Callback();
}

void HostResolver::onReply(bool v6, const zl::message& r) {
  (v6 ? post6_ : post4_) = 0xffffffffu;
  --posts_;
  if (!zl::isError(r)) {
    if (v6) {
      if (const vector<IPAddr6>* a = r.find(DNS_ADDRS6)) {
        for (const IPAddr6& x : *a)
          if (!x.empty()) v6_.push_back(x);
      } else if (r.has(DNS_FIRST6)) {
        IPAddr6 x = r.get(DNS_FIRST6);
        if (!x.empty()) v6_.push_back(x);
      }
    } else {
      vector<uint32_t> list;
      if (const vector<uint32_t>* a = r.find(DNS_ADDRS4)) {
        list = *a;
      } else if (r.has(DNS_FIRST4)) {
        list.push_back(r.get(DNS_FIRST4, 0u));
      }
      for (uint32_t w : list) {
        if (!w) continue;
        IPAddr6 x;
        x.setIPv4(w);
        v4_.push_back(x);
      }
    }
  }
  // A failed family still counts as answered: with two IPv4 addresses and an IPv6 error, posts_
  // goes 2, 1, 0 and the result is those two addresses with no error text.
  if (posts_ > 0) return;
  vector<IPAddr6> all = v4_;
  for (const IPAddr6& x : v6_) all.push_back(x);
  string err;
  if (all.empty()) err = "could not resolve " + host_;
  // Moved to a local, and no member is touched after the call, so the callback can start another
  // lookup.
  Callback c = static_cast<Callback&&>(cb_);
  cb_ = Callback();
  if (c) c(all, err);
}

}  // namespace http

// http::HostResolver: a host name to addresses through the DNS service.
//
// Posts the DNS service's resolve commands, 3 (A) and 6 (AAAA), to [14] with
// the name in field 3 and bool field 12 = true: lookups made for HTTP stay
// off DNS-over-HTTPS, so the DNS service's own DoH clients never ask
// themselves. Both families are asked at once; the result lists the IPv4
// addresses (as IPv4-mapped IPAddr6) first, then the IPv6 ones. No answer,
// an error reply or a missing DNS service gives an empty list and the text
// "could not resolve <host>".
#pragma once

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/message.h"

namespace zl {
class Handler;
}

namespace http {

enum : unsigned {
  DNS_SERVICE = 14,
  DNS_CMD_RESOLVE = 3,   // A
  DNS_CMD_RESOLVE6 = 6,  // AAAA
};

class HostResolver {
 public:
  typedef function<void(const vector<IPAddr6>& addresses, const string& error)> Callback;

  // Posts go out from `owner`, or from the process's looper when null.
  explicit HostResolver(zl::Handler* owner = nullptr) : owner_(owner) {}
  ~HostResolver() { cancel(); }
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Starts a lookup (a running one is cancelled). The callback runs once,
  // from the loop, unless cancel() comes first.
  void resolve(const string& host, unsigned timeoutMs, Callback cb);
  void cancel();
  bool pending() const { return posts_ > 0; }

 private:
  void onReply(bool v6, const zl::message& reply);

  zl::Handler* owner_;
  zl::Handler* from_ = nullptr;
  unsigned post4_ = 0xffffffffu;
  unsigned post6_ = 0xffffffffu;
  int posts_ = 0;
  string host_;
  vector<IPAddr6> v4_;
  vector<IPAddr6> v6_;
  Callback cb_;
};

}  // namespace http

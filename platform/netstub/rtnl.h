// netstub::Rtnl: one rtnetlink socket of the network namespace the program
// runs in. A request socket (no groups) answers dumps and single requests
// synchronously; an event socket (link, address and traffic-control groups)
// is read when the loop sees it readable. The records are decoded into LinkInfo / AddrInfo.
#pragma once

#include <stdint.h>

#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"

namespace netstub {

struct LinkStats {
  uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0;
  uint64_t rxErrors = 0, txErrors = 0, rxDropped = 0, txDropped = 0;
};

struct LinkInfo {
  unsigned index = 0;
  string name;
  string kind;  // IFLA_INFO_KIND ("" for a plain device)
  vector<unsigned char> mac;
  unsigned mtu = 0;
  unsigned flags = 0;   // IFF_* of the kernel
  unsigned type = 0;    // ARPHRD_*
  unsigned master = 0;  // IFLA_MASTER, 0 = none
  unsigned link = 0;    // IFLA_LINK (a VLAN's parent), 0 = none
  bool haveStats = false;
  LinkStats stats;
};

struct AddrInfo {
  int family = 0;  // AF_INET or AF_INET6
  unsigned index = 0;
  unsigned prefixLen = 0;
  unsigned char addr[16] = {0};
  unsigned flags = 0;  // IFA_F_*
  unsigned scope = 0;
};

struct TcClass {
  unsigned index = 0;   // interface
  unsigned handle = 0;  // class id (major << 16 | minor)
  string kind;          // htb, hfsc, ...
  uint64_t bytes = 0, packets = 0;
};

class Rtnl {
 public:
  enum ReadResult { READ_OK, READ_OVERFLOW, READ_ERROR };
  struct Events {
    function<void(const LinkInfo&)> newLink;
    function<void(unsigned index)> delLink;
    function<void(const AddrInfo&, bool removed)> addr;
    // Traffic control changed: a class added or changed (the class), or a
    // class removed or a qdisc added, changed or removed (nullptr).
    function<void(const TcClass* changed)> tc;
  };

  Rtnl() {}
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  // events = subscribe to the link, address and traffic-control groups. False on failure.
  bool open(bool events);
  int fd() const { return fd_; }

  bool dumpLinks(vector<LinkInfo>& out);
  bool dumpAddrs(int family, vector<AddrInfo>& out);
  // The traffic-control classes of one interface (appended to out).
  bool dumpClasses(unsigned index, vector<TcClass>& out);
  // One link by index; false when it is gone (or on error).
  bool getLink(unsigned index, LinkInfo& out);
  // Sets IFF_UP on or off: 0 or a negative errno.
  int setLinkUp(unsigned index, bool up);

  // Reads every pending event datagram. READ_OVERFLOW: the kernel dropped
  // events (the caller reads the whole state again).
  ReadResult readEvents(const Events& ev);

 private:
  // Sends a request and collects the answer's messages (a dump up to
  // NLMSG_DONE, else one message or an ack). Returns 0 or -errno.
  int request(const void* req, unsigned len, bool dump, function<void(const void* nlh)> each);
  // request() of a message of `type` with `flags` whose family header is
  // `body` (a dump when the flags ask for one).
  template <class Body>
  int send(uint16_t type, uint16_t flags, const Body& body, function<void(const void* nlh)> each);
  // A dump request of `type` whose family header is `body`; every reply of
  // `replyType` goes to `each`.
  template <class Body>
  bool dump(uint16_t type, const Body& body, uint16_t replyType, function<void(const void* nlh)> each);

  int fd_ = -1;
  unsigned seq_ = 1;
  vector<unsigned char> buf_;
};

// Decoders of one netlink message (nlh points at a struct nlmsghdr).
bool decodeLink(const void* nlh, LinkInfo& out);
bool decodeAddr(const void* nlh, AddrInfo& out);
bool decodeClass(const void* nlh, TcClass& out);

}  // namespace netstub

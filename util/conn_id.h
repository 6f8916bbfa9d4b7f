// ConnId: a TCP connection's identity, the local and remote prefixes (/32 or
// /128 as a rule) and ports, as sessions and listeners keep it.
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"
#include "platform/qmsg/prfx.h"
#include "util/prefix_pack.h"

class ostream;

struct ConnId {
  Prfx lcl, rmt;
  uint16_t lport = 0, rport = 0;

  ConnId() {}
  ConnId(const Prfx& l, const Prfx& r, unsigned short lp, unsigned short rp) : lcl(l), rmt(r), lport(lp), rport(rp) {}
  // Each prefix from its message form (Prfx(const zl::message&)).
  ConnId(const zl::message& local, const zl::message& remote, unsigned short lp, unsigned short rp);

  zl::message lclMsg() const { return lcl.msg(); }
  zl::message rmtMsg() const { return rmt.msg(); }

  bool operator==(const ConnId& o) const { return lport == o.lport && rport == o.rport && lcl == o.lcl && rmt == o.rmt; }
  bool operator!=(const ConnId& o) const { return !(*this == o); }
  // Remote prefix, local prefix (each by bytes 1-27, then the length), then
  // the remote port and the local port.
  bool operator<(const ConnId& o) const;
};

ostream& operator<<(ostream& os, const ConnId& c);

// The local prefix and port under the first list, the remote ones under the
// second.
void connIdPack(const PackSpec* local, const PackSpec* remote, zl::message* m, const ConnId& c);
ConnId connIdUnpack(const PackSpec* local, const PackSpec* remote, const zl::message& m, ConnId defaults);

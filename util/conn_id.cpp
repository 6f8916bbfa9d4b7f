/*
 * Orders, prints and packs connection identities; packing and unpacking go through the same four
 * fields, each side under its own list.
 */
#include "util/conn_id.h"

#include <string.h>

#include "core/ostream.h"

namespace {

// Bytes 1-27 as unsigned bytes, then the length.
int comparePrfx(const Prfx& a, const Prfx& b) {
  int c = memcmp(a.b + 1, b.b + 1, sizeof a.b - 1);
  if (c != 0) return c;
  return int(a.b[0]) - int(b.b[0]);
}

}  // namespace

ConnId::ConnId(const zl::message& local, const zl::message& remote, unsigned short lp, unsigned short rp)
    : lcl(local), rmt(remote), lport(lp), rport(rp) {}

// Comparing the remote prefix first groups sorted ids by peer. Ports matter only between equal
// prefix pairs: remote port 5 with local port 9 sorts before remote port 6 with local port 1.
bool ConnId::operator<(const ConnId& o) const {
  if (int c = comparePrfx(rmt, o.rmt)) return c < 0;
  if (int c = comparePrfx(lcl, o.lcl)) return c < 0;
  if (rport != o.rport) return rport < o.rport;
  return lport < o.lport;
}

ostream& operator<<(ostream& os, const ConnId& c) {
  return os << "ConnId{ " << c.lcl << ":" << unsigned(c.lport) << " -> " << c.rmt << ":" << unsigned(c.rport) << " }";
}

void connIdPack(const PackSpec* local, const PackSpec* remote, zl::message* m, const ConnId& c) {
  prefixPack(local, m, c.lcl);
  portPack(local, m, c.lport);
  prefixPack(remote, m, c.rmt);
  portPack(remote, m, c.rport);
}

// Each field of d is handed on as the default for its counterpart, and ports are cut to 16 bits.
ConnId connIdUnpack(const PackSpec* local, const PackSpec* remote, const zl::message& m, ConnId d) {
  ConnId c;
  c.lcl = prefixUnpack(local, m, d.lcl);
  c.lport = uint16_t(portUnpack(local, m, d.lport));
  c.rmt = prefixUnpack(remote, m, d.rmt);
  c.rport = uint16_t(portUnpack(remote, m, d.rport));
  return c;
}

// A conntrack sync role on its own, for the end-to-end tests and the
// benchmark: runs a master or a backup on one interface until killed and
// prints its counters whenever they change.
//   ctsync_peer master|backup <dev> <own4>/<prefix> [<peer4> [<priority> [remote]]]
//   ctsync_peer fill <count> <second octet>   creates <count> TCP entries
//     10.<octet>.x.y:1000 -> 10.200.0.1:80 in this namespace's table, then exits
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/qmsg/runner.h"
#include "platform/qmsg/util.h"
#include "services/vrrp/ct_netlink_kernel.h"
#include "services/vrrp/ctsync_backup.h"
#include "services/vrrp/ctsync_master.h"

namespace {

std::string line(unsigned state, const vrrp::CtsyncCounters& c, size_t table) {
  char buf[512];
  snprintf(buf, sizeof buf,
           "stats state=%u table=%zu sent=%llu recv=%llu created=%llu updated=%llu deleted=%llu lost=%llu "
           "ooo=%llu bad=%llu oversize=%llu overflows=%llu errors=",
           state, table, (unsigned long long)c.recordsSent, (unsigned long long)c.recordsRecv,
           (unsigned long long)c.created, (unsigned long long)c.updated, (unsigned long long)c.deleted,
           (unsigned long long)c.lost, (unsigned long long)c.outOfOrder, (unsigned long long)c.badRecords,
           (unsigned long long)c.oversize, (unsigned long long)c.nlOverflows);
  std::string s = buf;
  for (const auto& e : c.kernelErrors) s += std::to_string(e.first) + ":" + std::to_string(e.second) + ",";
  return s;
}

}  // namespace

// Creates the entries in batches of 64 requests per send, then reads the 64
// answers, so that the table fills faster than any sync can follow.
int fill(unsigned count, unsigned octet) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return 1;
  int rcv = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
  vrrp::AttrBuilder b(512, false);
  vrrp::CtEntry e;
  e.orig.family = e.reply.family = 2;
  e.orig.proto = e.reply.proto = 6;
  e.timeout = 600;
  e.status = 0x8 | 0x4 | 0x2;  // assured, seen reply, confirmed
  e.piProto = 6;
  e.piState = 3;  // established
  unsigned failed = 0;
  std::vector<uint8_t> batch;
  for (unsigned i = 0; i < count;) {
    batch.clear();
    unsigned n = 0;
    for (; n < 64 && i < count; ++n, ++i) {
      e.orig.src.setIPv4(htonl(0x0a000000u | octet << 16 | (i >> 8 & 0xff) << 8 | (i & 0xff)));
      e.orig.dst.setIPv4(htonl(0x0ac80001u));
      e.orig.port[0] = uint16_t(1000 + (i >> 16));
      e.orig.port[1] = 80;
      e.reply.src = e.orig.dst;
      e.reply.dst = e.orig.src;
      e.reply.port[0] = 80;
      e.reply.port[1] = e.orig.port[0];
      if (!vrrp::buildRequest(b, vrrp::REQ_CT_CREATE, &e, i + 1, 0)) return 1;
      batch.insert(batch.end(), b.data(), b.data() + b.size());
    }
    if (send(fd, batch.data(), batch.size(), 0) < 0) return 1;
    for (unsigned k = 0; k < n; ++k) {
      if (vrrp::nlReadAck(fd, "fill") != 0) ++failed;
    }
  }
  printf("filled %u failed %u\n", count - failed, failed);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "fill") == 0) return fill(unsigned(atoi(argv[2])), unsigned(atoi(argv[3])));
  if (argc < 4) {
    fprintf(stderr, "usage: %s master|backup <dev> <own4>/<prefix> [<peer4> [<priority> [remote]]]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vrrp::CtsyncConfig cfg;
  cfg.name = std::string(argv[2]) + " ";
  cfg.parent = argv[2];
  std::string own = argv[3];
  size_t slash = own.find('/');
  unsigned prefix = slash == std::string::npos ? 24 : unsigned(atoi(own.c_str() + slash + 1));
  inet_pton(AF_INET, own.substr(0, slash).c_str(), &cfg.own4);
  cfg.mask4 = prefix ? htonl(0xffffffffu << (32 - prefix)) : 0;
  if (argc > 4) inet_pton(AF_INET, argv[4], &cfg.peer4);
  if (argc > 5) cfg.priority = unsigned(atoi(argv[5]));
  cfg.remoteSet = argc > 6 && strcmp(argv[6], "remote") == 0;

  zl::ThinRunner& runner = *zl::getRunner();
  bool master = strcmp(argv[1], "master") == 0;
  vrrp::CtsyncMaster m(runner, cfg);
  vrrp::CtsyncBackup b(runner, cfg);
  if (master ? !m.start() : !b.start()) {
    printf("start failed\n");
    return 1;
  }
  printf("started %s\n", argv[1]);
  std::string last;
  zl::Timer report;
  report.setCallback([&] {
    std::string now = master ? line(m.state(), m.counters(), m.tableSize()) : line(b.state(), b.counters(), 0);
    if (now != last) printf("%s\n", now.c_str());
    last = now;
    report.start(10);
  });
  report.start(10);
  for (;;) runner.runOnce();
}

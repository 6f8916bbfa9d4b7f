// libFuzzer target for the query path after parsing: client queries through
// the static entries (plain, regular expression, subdomain, name error,
// forwarding), the block lists and the cache to the upstream attempt, and
// upstream replies through matching, the cache and the answer.
//
// The input is a run of packets, each a kind byte, a 2-byte length and the
// bytes: an even kind is a client query (UDP, or TCP when bit 1 is set), an
// odd kind a reply to the first request in flight (with bit 1 set, its id
// and question are made to match that request's query first).
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/iostream.h"
#include "platform/qmsg/message.h"
#include "services/resolver/blocklist.h"
#include "services/resolver/fuzz/fuzz_env.h"
#include "services/resolver/resolver.h"
#include "services/resolver/static_entries.h"
#include "services/resolver/upstream.h"

namespace {

zl::message entry(const char* name, uint32_t type) {
  zl::message m;
  m.set(zl::string_id(1), string(name));
  m.set(zl::u32_id(23), type);
  return m;
}

struct Env {
  DnsCache cache;
  StaticTable* statics;
  BlockListStore blocks;

  Env() {
    resolver_fuzz::isolateNetwork();
    string root = resolver_fuzz::makeRoot();
    cache.setNow(1000);
    cache.setLimit(64u << 20);
    statics = new StaticTable(cache);
    statics->init();
    zl::message a = entry("static.lan", DnsType::A);
    a.set(zl::be32_id(5), IPAddr{htonl(0x0a000001)});
    statics->cmdAddObj(a);
    zl::message cn = entry("alias.lan", DnsType::CNAME);
    cn.set(zl::string_id(29), string("static.lan"));
    statics->cmdAddObj(cn);
    zl::message out = entry("out.lan", DnsType::CNAME);
    out.set(zl::string_id(29), string("far.example"));
    statics->cmdAddObj(out);
    zl::message nx = entry("gone.lan", DnsType::NXDOMAIN);
    nx.set(zl::bool_id(35), true);
    statics->cmdAddObj(nx);
    zl::message re;
    re.set(zl::string_id(22), string("^re[0-9]+\\.lan$"));
    re.set(zl::u32_id(23), uint32_t(DnsType::A));
    re.set(zl::be32_id(5), IPAddr{htonl(0x0a000002)});
    statics->cmdAddObj(re);
    zl::message fwd = entry("fwd.lan", DnsType::FWD);
    fwd.set(zl::be32_id(32), IPAddr{htonl(0x7f000002)});
    fwd.set(zl::bool_id(35), true);
    statics->cmdAddObj(fwd);
    zl::message fname = entry("fname.lan", DnsType::FWD);
    fname.set(zl::string_id(34), string("ns.example"));
    statics->cmdAddObj(fname);
    zl::message txt = entry("static.lan", DnsType::TXT);
    txt.set(zl::string_id(30), string("text"));
    statics->cmdAddObj(txt);

    string list = root + "/flash/rw/disk/ads";
    FILE* f = fopen(list.c_str(), "w");
    if (!f) abort();
    fputs("0.0.0.0 ads.lan\n0.0.0.0 tracker.example # comment\nplain.example\n", f);
    fclose(f);
    FileBlockListSource* src = new FileBlockListSource(blocks, 1, string("ads"), string());
    blocks.addSource(src);
    blocks.importSource(*src, list);
    cout.flush();
  }
};

DnsRequest* firstInFlight(DnsResolver& res) {
  for (uint32_t id = 1; id < 64; ++id)
    if (DnsRequest* r = res.findRequest(id))
      if (r->hasQuery && r->upstream) return r;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;
  {
    DnsResolver res(env->cache, *zl::getRunner());
    res.config.maxUdp = 4096;
    UpstreamServer s4, s6;
    s4.v4 = IPAddr{htonl(0x7f000001)};
    s6.v6.fromStr("::1", 3);
    res.servers.push_back(s4);
    res.servers.push_back(s6);
    res.lookupStatic = [](const DnsName& n, uint16_t t, vector<DnsRecord>& out) {
      return env->statics->lookupStatic(n, t, out);
    };
    res.isBlocked = [](const DnsName& n, bool count) {
      return env->blocks.nameCount() && env->blocks.isBlocked(nameToPlainText(n), count);
    };
    res.listener().setLeaveDelay = [](unsigned) {};

    size_t off = 0;
    unsigned n = 0;
    while (off + 3 <= size && n < 32) {
      uint8_t kind = data[off];
      size_t len = size_t(data[off + 1]) << 8 | data[off + 2];
      off += 3;
      if (len > size - off) len = size - off;
      const uint8_t* p = data + off;
      off += len;
      ++n;
      if (!(kind & 1)) {
        ClientKey key;
        key.tcp = kind & 2;
        key.v4 = IPAddr{htonl(0x7f000001)};
        key.port = uint16_t(1024 + n);
        ReplyContext ctx;
        ctx.tcp = key.tcp;
        res.acceptQuery(p, unsigned(len), key, ctx);
        continue;
      }
      DnsRequest* r = firstInFlight(res);
      DnsMessage reply;
      if (!r || !parseMessage(p, unsigned(len), reply)) continue;
      if (kind & 2) {
        reply.setId(r->query.id());
        reply.questions = r->query.questions;
      }
      onAnswer(res, *r, reply);
    }
  }
  env->cache.flush();
  // One pass of the loop releases what the requests left to it (callbacks
  // of closed upstream sockets); nothing is due by then.
  zl::getRunner()->runOnce(0);
  cout.flush();
  return 0;
}

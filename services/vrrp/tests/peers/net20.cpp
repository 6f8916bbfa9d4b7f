// A stand-in for the network service (bus service 20) for the VRRP tests.
// It lists the VRRP interfaces of its configuration file, answers the parent
// lookups, serves the address tables [20, 1] and [20, 37] and the
// connection-tracking state [20, 17], and prints every status report:
//   status id=ID state=S invalid=0|1 dev=NAME flags=N role=R notes=A;B;
// Like the real service it puts the virtual addresses of an interface on the
// kernel device the report names (IPv4 as /32, IPv6 as /128).
//
// Usage: vrrp_test_net20 CONFIG COMMANDS
// CONFIG lines:
//   parent ID KNAME NAME
//   vrrp ID NAME FIELD=VALUE...   fields: parent vrid priority version family
//                                 interval preempt auth password group sync
//                                 remote disabled onmaster onbackup onfail
//   addr4 OWNER A.B.C.D
//   addr6 OWNER ADDR|linklocal    (linklocal: the parent's own, from the kernel)
// COMMANDS is read as it grows, one command a line:
//   set ID FIELD=VALUE...   CMD_DEV_SET, the reply printed as "reply set ID ..."
//   remove ID               CMD_DEV_REMOVE
//   link PARENT up|down     the parent's change notice
//   conntrack 0|1           the connection-tracking state notice
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "platform/qmsg/runner.h"

namespace {

struct Parent {
  unsigned id;
  std::string kname, name;
  bool up = true;
};

struct Vrrp {
  unsigned id;
  std::string name;
  std::vector<std::string> fields;
};

struct Addr {
  unsigned owner;
  bool v6;
  std::string text;
};

std::vector<Parent> gParents;
std::vector<Vrrp> gVrrps;
std::vector<Addr> gAddrs;

Parent* parent(unsigned id) {
  for (Parent& p : gParents)
    if (p.id == id) return &p;
  return nullptr;
}

// Lays FIELD=VALUE pairs over m as the entry's bus fields.
void setFields(zl::message& m, const std::vector<std::string>& fields) {
  static const std::map<std::string, unsigned> u32 = {
      {"parent", 2}, {"vrid", 3},  {"priority", 4}, {"version", 14}, {"family", 15},
      {"interval", 5}, {"auth", 8}, {"group", 21}};
  static const std::map<std::string, unsigned> text = {{"password", 9}, {"onbackup", 12}, {"onmaster", 13}, {"onfail", 19}};
  for (const std::string& f : fields) {
    size_t eq = f.find('=');
    if (eq == std::string::npos) continue;
    std::string k = f.substr(0, eq), v = f.substr(eq + 1);
    if (u32.count(k)) m.set(zl::u32_id(u32.at(k)), unsigned(strtoul(v.c_str(), nullptr, 0)));
    else if (text.count(k)) m.set(zl::string_id(text.at(k)), v.c_str());
    else if (k == "preempt") m.set(zl::bool_id(7), v == "1");
    else if (k == "sync") m.set(zl::bool_id(16), v == "1");
    else if (k == "disabled") m.set(STD_DISABLED, v == "1");
    else if (k == "remote") {
      IPAddr a{};
      if (a.fromStr(v.c_str(), unsigned(v.size()))) m.set(zl::be32_id(17), a.addr);
    }
  }
}

zl::message parentObject(const Parent& p) {
  zl::message m;
  m.set(STD_ID, p.id);
  m.set(zl::u32_id(0x10001), 1u);
  m.set(zl::u32_id(0x10003), p.up ? 0x140u : 0x40u);
  m.set(zl::u32_id(0x10004), if_nametoindex(p.kname.c_str()));
  m.set(zl::string_id(0x10005), p.kname.c_str());
  m.set(zl::string_id(0x10006), p.name.c_str());
  return m;
}

bool linkLocalOf(const std::string& kname, IPAddr6* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || kname != i->ifa_name) continue;
    const unsigned char* b = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
      memcpy(out->b, b, 16);
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

void run(const std::string& cmd) {
  if (system(cmd.c_str()) != 0) cout << "failed: " << cmd.c_str() << endl;
}

class Interfaces : public zl::Handler {
 public:
  zl::message cmdGetObj(const zl::message& req) override {
    if (Parent* p = parent(req.get(STD_ID, 0u))) return parentObject(*p);
    return zl::errorMsg(ERR_NOTFOUND, "");
  }
  zl::message cmdUnknown(const zl::message& req, unsigned cmd) override {
    if (cmd == 6) {
      vector<zl::message> objs;
      for (const Vrrp& v : gVrrps) {
        zl::message e;
        e.set(zl::u32_id(14), 3u);
        setFields(e, v.fields);
        zl::message obj;
        obj.set(STD_ID, v.id);
        obj.set(zl::string_id(0x10006), v.name.c_str());
        obj.set(zl::message_id(0x10008), e);
        objs.push_back(obj);
      }
      zl::message r;
      r.set(STD_LIST, objs);
      return r;
    }
    if (cmd == 4) {
      report(req);
      return zl::message();
    }
    return zl::Handler::cmdUnknown(req, cmd);
  }

  void report(const zl::message& req) {
    unsigned id = req.get(STD_ID, 0u);
    zl::message e = req.get(zl::message_id(0x10008), zl::message());
    string dev = req.get(zl::string_id(0x10005), "");
    cout << "status id=" << id << " state=" << e.get(zl::u32_id(10), 0u)
         << " invalid=" << (req.get(STD_INVALID, false) ? 1 : 0) << " dev=" << dev
         << " flags=" << req.get(zl::u32_id(0x10003), 0u) << " role=" << e.get(zl::u32_id(20), 0u) << " notes=";
    if (const vector<string>* n = req.find(STD_NOTES))
      for (const string& s : *n) cout << s << ";";
    cout << endl;
    if (e.has(zl::string_id(9))) cout << "password in status report" << endl;
    if (dev.empty()) return;
    // Once per device: a device made again is a new index.
    std::string key = std::string(dev.c_str()) + "/" + std::to_string(req.get(zl::u32_id(0x10004), 0u));
    if (!placed_.insert(key).second) return;
    for (const Addr& a : gAddrs)
      if (a.owner == id)
        run("ip addr add " + a.text + (a.v6 ? "/128 nodad" : "/32") + " dev " + dev.c_str() + " 2>/dev/null");
  }

 private:
  std::set<std::string> placed_;
};

class Addresses : public zl::Handler {
 public:
  explicit Addresses(bool v6) : v6_(v6) {}
  zl::message cmdGetAll(const zl::message&) override {
    vector<zl::message> rows;
    unsigned n = 0;
    for (const Addr& a : gAddrs) {
      if (a.v6 != v6_) continue;
      zl::message row;
      row.set(STD_ID, ++n);
      if (v6_) {
        IPAddr6 b{};
        Parent* p = parent(a.owner);
        if (a.text == "linklocal" ? !(p && linkLocalOf(p->kname, &b)) : !b.fromStr(a.text.c_str(), unsigned(a.text.size())))
          continue;
        row.set(zl::addr6_id(1), b);
        row.set(zl::u32_id(7), a.owner);
      } else {
        IPAddr b{};
        if (!b.fromStr(a.text.c_str(), unsigned(a.text.size()))) continue;
        row.set(zl::be32_id(1), b.addr);
        row.set(zl::u32_id(5), a.owner);
      }
      rows.push_back(row);
    }
    zl::message r;
    r.set(STD_LIST, rows);
    return r;
  }

 private:
  bool v6_;
};

// Follows the command file and carries out each new line.
class Commands {
 public:
  Commands(const char* path, Interfaces* ifs, zl::Handler* conntrack)
      : path_(path), ifs_(ifs), conntrack_(conntrack) {
    timer_.setCallback([this] {
      poll();
      timer_.start(5);
    });
    timer_.start(5);
  }

 private:
  void poll() {
    FILE* f = fopen(path_.c_str(), "r");
    if (!f) return;
    fseek(f, long(done_), SEEK_SET);
    char line[1024];
    while (fgets(line, sizeof line, f)) {
      size_t n = strlen(line);
      if (n == 0 || line[n - 1] != '\n') break;  // not whole yet
      done_ += n;
      line[n - 1] = 0;
      carryOut(line);
    }
    fclose(f);
  }

  void carryOut(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    unsigned id = 0;
    in >> verb >> id;
    std::vector<std::string> rest;
    for (std::string w; in >> w;) rest.push_back(w);
    cout << "command " << line.c_str() << endl;
    if (verb == "set" || verb == "remove") {
      zl::message m;
      m.set(SYS_TO, vector<unsigned>{161, 1});
      m.set(SYS_CMD, verb == "set" ? 0x10009u : 0x10007u);
      m.set(STD_ID, id);
      setFields(m, rest);
      Interfaces* ifs = ifs_;
      ifs_->postMessage(m, 60000, [verb, id, ifs](const zl::message& r) {
        cout << "reply " << verb.c_str() << " " << id << " error=" << zl::getError(r) << endl;
        // The reply to a change carries the status.
        if (r.has(STD_ID)) ifs->report(r);
      });
    } else if (verb == "link") {
      Parent* p = parent(id);
      if (!p) return;
      p->up = !rest.empty() && rest[0] == "up";
      zl::message n = parentObject(*p);
      n.set(SYS_CMD, 0x10004u);
      ifs_->sendNotify(n);
    } else if (verb == "conntrack") {
      zl::message n;
      n.set(SYS_CMD, 0x1000fu);
      n.set(zl::u32_id(17), id);
      n.set(zl::bool_id(46), id != 0);
      n.set(zl::bool_id(47), false);
      conntrack_->sendNotify(n);
    }
  }

  std::string path_;
  Interfaces* ifs_;
  zl::Handler* conntrack_;
  size_t done_ = 0;
  zl::Timer timer_;
};

bool readConfig(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "parent") {
      Parent p;
      in >> p.id >> p.kname >> p.name;
      gParents.push_back(p);
    } else if (kind == "vrrp") {
      Vrrp v;
      in >> v.id >> v.name;
      for (std::string w; in >> w;) v.fields.push_back(w);
      gVrrps.push_back(v);
    } else if (kind == "addr4" || kind == "addr6") {
      Addr a;
      a.v6 = kind == "addr6";
      in >> a.owner >> a.text;
      gAddrs.push_back(a);
    }
  }
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !readConfig(argv[1])) return 2;
  zl::Looper* loop = new zl::Looper;
  Interfaces ifs;
  Addresses a4(false), a6(true);
  zl::Handler conntrack;
  loop->addHandler(0, &ifs);
  loop->addHandler(1, &a4);
  loop->addHandler(37, &a6);
  loop->addHandler(17, &conntrack);
  Commands commands(argv[2], &ifs, &conntrack);
  cout << "net20 up" << endl;
  loop->run();
  return 0;
}

// The TLS service (the real kestrad) presenting a certificate the manager
// made: kestrad fetches it with its key from [19,1] command 3, and
// openssl s_client checks it against the manager's local CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "services/vossa/tests/vossa_env.h"

namespace {

using vt::Env;
using vt::field;

std::string readSome(int fd, size_t want, int ms) {
  std::string got;
  for (int t = 0; t < ms && got.size() < want; t += 20) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  return got;
}

TEST(VossaTls, KestradPresentsAManagerMadeCertificate) {
  Env env;
  env.startSeed(0x715);
  env.startWorker();
  env.startVossa();
  std::string make = env.zcon({"19,1", "9", "str:STD_NAME=root", "str:113=Tls Root", "u32:123=0x6d", "u32:103=415"});
  std::string root = field(make, "STD_ID u32");
  ASSERT_FALSE(root.empty()) << make;
  vt::writeText(env.file("root.der"), vt::fromHex(field(make, "0x81 raw")));
  env.sh("openssl x509 -inform DER -in root.der -out root.pem");
  make = env.zcon({"19,1", "9", "str:STD_NAME=srv", "str:113=localhost", "u32:123=0x80000005", "u32:103=2048",
                   "u32:401=" + root, "msg[]:132={u32:127=2,str:124=localhost},{u32:127=1,ip:125=127.0.0.1}"});
  std::string srv = field(make, "STD_ID u32");
  ASSERT_FALSE(srv.empty()) << make;

  vt::Process kestrad;
  kestrad.start({env.bin("kestrad")}, {"ZL_SERVICE=12"}, env.file("kestrad.log"));
  ASSERT_TRUE(vt::waitFor([&] { return env.socketUp(12); })) << vt::readText(env.file("kestrad.log"));

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  vt::Process client;
  client.start({"/bin/sh", "-c",
                "cd '" + env.dir + "' && (echo ping; sleep 1) | openssl s_client -brief -connect 127.0.0.1:" + port +
                    " -CAfile root.pem -verify_return_error -verify_hostname localhost"},
               {}, env.file("client.log"));
  int fd = accept(ls, nullptr, nullptr);
  close(ls);
  ASSERT_GE(fd, 0);

  zl::Looper* loop = new zl::Looper();
  zl::message m;
  m.set(SYS_TO, vector<unsigned>({12}));
  m.set(SYS_CMD, 1u);
  m.set(SYS_FD, uint32_t(fd));
  m.set(zl::bool_id(1), true);
  m.set(zl::u32_id(2), uint32_t(std::stoul(srv)));
  bool got = false;
  zl::message reply;
  loop->postMessage(m, 15000, [&](const zl::message& r) {
    reply = r;
    got = true;
  });
  for (int i = 0; i < 2000 && !got; ++i) loop->runner().runOnce(10);
  close(fd);
  ASSERT_TRUE(got);
  ASSERT_FALSE(zl::isError(reply)) << zl::getError(reply).c_str() << "\n" << vt::readText(env.file("kestrad.log"));
  int plain = int(reply.get(SYS_FD, 0u));
  EXPECT_EQ(readSome(plain, 5, 5000), "ping\n");
  close(plain);
  vt::waitFor([&] { return !client.running(); }, 8000);
  std::string log = vt::readText(env.file("client.log"));
  EXPECT_NE(log.find("Verification: OK"), std::string::npos) << log;
  EXPECT_NE(log.find("Peer certificate: CN = localhost"), std::string::npos) << log;
  delete loop;
}

}  // namespace

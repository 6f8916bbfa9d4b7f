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

// Each round costs 20 ms of the budget whether or not data came, so `ms` caps the waiting: 5000
// allows at most 250 rounds. End of stream or a read error ends the loop early with what has
// arrived so far. A read takes up to 4096 bytes, so the result can be longer than `want`.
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

// The manager with its worker and a local CA, and the real kestrad; the
// test process is a bus client that hands kestrad accepted sockets.
class VossaTls : public ::testing::Test {
 protected:
  void SetUp() override {
    env.startSeed(0x715);
    env.startWorker();
    env.startVossa();
  }
  void TearDown() override {
    // Still null when a test ends before startKestrad() made the loop; deleting null does nothing.
    delete loop;
    kestrad.stop();
  }
  // Command 9; the certificate also as NAME.pem. The new id.
  std::string make(const std::string& name, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"19,1", "9", "str:STD_NAME=" + name});
    std::string out = env.zcon(fields);
    // session() passes root.pem to the client as its CA file, so a test has to make a certificate
    // named "root" before its first session.
    vt::writeText(env.file(name + ".der"), vt::fromHex(field(out, "0x81 raw")));
    env.sh("openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
    return field(out, "STD_ID u32");
  }
  void startKestrad() {
    kestrad.start({env.bin("kestrad")}, {"ZL_SERVICE=12"}, env.file("kestrad.log"));
    // Service 12 is also the address session() puts in SYS_TO; the bus client is made only once
    // that socket is up.
    ASSERT_TRUE(vt::waitFor([&] { return env.socketUp(12); })) << vt::readText(env.file("kestrad.log"));
    loop = new zl::Looper();
  }
  // One server session of kestrad with certificate `cert` for an
  // openssl s_client started with `clientArgs`; the reply of command 1, the
  // client's output in `clientLog` and what reached the plain side in
  // `plainGot`.
  zl::message session(const std::string& cert, const std::string& clientArgs, bool verifyClient) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the kernel picks a free one and getsockname() below reads it
    // back for the client's command line.
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    unlink(env.file("client.log").c_str());
    vt::Process client;
    // The listener already exists, so the client can connect before accept() runs. The sleep holds
    // its input open for a second after "ping", so that end of input does not close the session at
    // once.
    client.start({"/bin/sh", "-c",
                  "cd '" + env.dir + "' && (echo ping; sleep 1) | openssl s_client -brief -connect 127.0.0.1:" + port +
                      " -CAfile root.pem -verify_return_error -verify_hostname localhost " + clientArgs},
                 {}, env.file("client.log"));
    int fd = accept(ls, nullptr, nullptr);
    close(ls);
    zl::message m;
    m.set(SYS_TO, vector<unsigned>({12}));
    m.set(SYS_CMD, 1u);
    m.set(SYS_FD, uint32_t(fd));
    m.set(zl::bool_id(1), true);
    // std::stoul throws on an empty string, so the tests check that the server certificate got an
    // id first.
    m.set(zl::u32_id(2), uint32_t(std::stoul(cert)));
    if (verifyClient) m.set(zl::u32_id(9), 2u);
    bool got = false;
    zl::message reply;
    loop->postMessage(m, 15000, [&](const zl::message& r) {
      reply = r;
      got = true;
    });
    for (int i = 0; i < 2000 && !got; ++i) loop->runner().runOnce(10);
    // Closed only after the wait, as the message carries just the descriptor's number and the loop
    // may send it at any point until then.
    close(fd);
    // Without this, a refused session would still show the "ping" of the session before it.
    plainGot.clear();
    if (got && !zl::isError(reply)) {
      int plain = int(reply.get(SYS_FD, 0u));
      // Five bytes are "ping" and its newline.
      plainGot = readSome(plain, 5, 5000);
      close(plain);
    }
    // The log is read once the client has exited, so that its closing lines are in it.
    vt::waitFor([&] { return !client.running(); }, 8000);
    clientLog = vt::readText(env.file("client.log"));
    return got ? reply : zl::errorMsg(ERR_TIMEOUT, "test wait");
  }
  Env env;
  vt::Process kestrad;
  zl::Looper* loop = nullptr;
  std::string clientLog, plainGot;
};

TEST_F(VossaTls, KestradPresentsAManagerMadeCertificate) {
  std::string root = make("root", {"str:113=Tls Root", "u32:123=0x6d", "u32:103=415"});
  ASSERT_FALSE(root.empty());
  // Key 401 names the issuer by its id. The alternative name "localhost" is what the client's
  // -verify_hostname asks for.
  std::string srv = make("srv", {"str:113=localhost", "u32:123=0x80000005", "u32:103=2048", "u32:401=" + root,
                                 "msg[]:132={u32:127=2,str:124=localhost},{u32:127=1,ip:125=127.0.0.1}"});
  ASSERT_FALSE(srv.empty());
  startKestrad();
  zl::message reply = session(srv, "", false);
  ASSERT_FALSE(zl::isError(reply)) << zl::getError(reply).c_str() << "\n" << vt::readText(env.file("kestrad.log"));
  EXPECT_EQ(plainGot, "ping\n");
  EXPECT_NE(clientLog.find("Verification: OK"), std::string::npos) << clientLog;
  EXPECT_NE(clientLog.find("Peer certificate: CN = localhost"), std::string::npos) << clientLog;
}

TEST_F(VossaTls, ARevokedClientIsRefusedWithTheCaCrl) {
  std::string root = make("root", {"str:113=Crl Tls Root", "u32:123=0x6d", "u32:103=415", "str[]:32=crl.example"});
  ASSERT_FALSE(root.empty());
  std::string srv = make("srv", {"str:113=localhost", "u32:123=0x80000005", "u32:103=415", "u32:401=" + root,
                                 "msg[]:132={u32:127=2,str:124=localhost}"});
  std::string good = make("good", {"str:113=good.client", "u32:123=0x40000001", "u32:103=415", "u32:401=" + root});
  std::string bad = make("bad", {"str:113=bad.client", "u32:123=0x40000001", "u32:103=415", "u32:401=" + root});
  ASSERT_FALSE(bad.empty());
  int rc = -1;
  env.sh("mkdir -p root/flash/rw/disk");
  for (const std::string& id : {good, bad}) {
    // The files are named after the id: id 3 gives c3.crt and c3.key, the key under the password
    // that the client's -pass repeats.
    env.zcon({"19,1", "5", "u32:STD_ID=" + id, "str:16=client-pass", "str:STD_NAME=c" + id}, &rc);
    ASSERT_EQ(rc, 0);
  }
  env.zcon({"19,3", "2", "u32:STD_ID=" + bad}, &rc);
  ASSERT_EQ(rc, 0);
  env.zcon({"19,13", "set", "bool:2=true"}, &rc);
  ASSERT_EQ(rc, 0);
  // Let the trust-store update (one second after the last change) pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  startKestrad();
  const std::string disk = env.root + "/flash/rw/disk/c";
  // The good client goes first: its success shows that client certificates from this CA work, so
  // the later refusal comes from the revocation.
  zl::message reply =
      session(srv, "-cert " + disk + good + ".crt -key " + disk + good + ".key -pass pass:client-pass", true);
  ASSERT_FALSE(zl::isError(reply)) << zl::getError(reply).c_str() << "\n" << vt::readText(env.file("kestrad.log"));
  EXPECT_EQ(plainGot, "ping\n");
  reply = session(srv, "-cert " + disk + bad + ".crt -key " + disk + bad + ".key -pass pass:client-pass", true);
  ASSERT_TRUE(zl::isError(reply)) << clientLog;
  EXPECT_NE(std::string(zl::getError(reply).c_str()).find("revoked"), std::string::npos) << zl::getError(reply).c_str();
  EXPECT_EQ(plainGot, "");
}

}  // namespace

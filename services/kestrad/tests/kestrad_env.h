// Shared pieces of the TLS service's end-to-end tests: a temporary runtime
// root, certificates made with the openssl command, the real kestrad and the
// certificate manager (the real vossa, or a stand-in) as child processes,
// peers with a line-based stdout, and a bus client in the test process.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/looper.h"
#include "tests/support/files.h"
#include "tests/support/shell.h"

namespace kt {

inline std::string binDir() { return std::string(OMB_BUILD_DIR) + "/bin"; }
inline std::string srcDir() { return std::string(OMB_SOURCE_DIR) + "/services/kestrad/tests"; }

inline bool sh(const std::string& cmd) {
  if (testsupport::shellOk(cmd)) return true;
  fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return false;
}

// A child process with its stdout on a pipe; killed by the destructor.
class Proc {
 public:
  Proc() = default;
  Proc(const Proc&) = delete;
  ~Proc() { stop(); }
  // logFile: stdout goes to that file instead of the pipe (for chatty
  // programs, whose output nobody reads while the test runs).
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool quiet = true,
             const std::string& logFile = "") {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // stdin stays open (and empty) for as long as the child runs.
      dup2(in[0], 0);
      close(in[1]);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      if (!logFile.empty()) {
        int lf = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(lf, out[1]);
      }
      dup2(out[1], 1);
      if (quiet) {
        int dn = open("/dev/null", O_WRONLY);
        dup2(dn, 2);
      }
      close(out[0]);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }
  // The next line of stdout that contains `want` ("" = any line), within ms.
  std::string waitLine(const std::string& want, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (want.empty() || line.find(want) != std::string::npos) return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || out_ < 0) return std::string();
      pollfd p = {out_, POLLIN, 0};
      poll(&p, 1, left);
      char tmp[4096];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n > 0)
        buf_.append(tmp, size_t(n));
      else if (n == 0)
        return std::string();
    }
  }
  // Exit status within ms, -1 when still running (then killed).
  int wait(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      usleep(10000);
    }
    stop();
    return -1;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// Certificates of one test program, made once.
struct Certs {
  std::string dir;
  bool make() {
    char tmpl[] = "/tmp/kestrad-certs-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string d = "cd " + dir + " && ";
    return sh(d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=TestCA"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign") &&
           sh(d + "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext") &&
           sh(d + "mkdir -p db && touch db/index && echo 1000 > db/crlnumber && printf '"
                  "[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\ncrlnumber=db/crlnumber\\ndefault_md=sha256\\n"
                  "default_crl_days=5\\nunique_subject=no\\nnew_certs_dir=db\\nserial=db/serial\\npolicy=p\\ncrl_extensions=crlext\\n[p]\\ncommonName=supplied\\n[crlext]\\nauthorityKeyIdentifier=keyid:always\\n'"
                  " > ca.cnf && echo 2000 > db/serial") &&
           leaf("srv", "localhost", "rsa:2048", "") && leaf("cli", "client", "rsa:2048", "") &&
           leaf("ec", "localhost", "ec -pkeyopt ec_paramgen_curve:P-256", "") &&
           leaf("old", "localhost", "rsa:2048", "-startdate 20200101000000Z -enddate 20200201000000Z") &&
           leaf("rev", "localhost", "rsa:2048", "") &&
           sh(d + "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke rev.pem") &&
           sh(d + "openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out ca.crl") &&
           sh(d + "openssl x509 -in ca.pem -outform DER -out ca.der");
  }
  // <name>.pem/.key (PEM) and <name>.der/.keyder (DER, PKCS#1 or SEC 1).
  bool leaf(const std::string& name, const std::string& cn, const std::string& alg, const std::string& validity) {
    std::string d = "cd " + dir + " && ";
    bool ok = sh(d + "openssl req -newkey " + alg + " -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn) &&
              sh(d + "openssl ca -batch -notext -config ca.cnf -keyfile ca.key -cert ca.pem -in " + name + ".csr -out " +
                 name + ".pem " + (validity.empty() ? std::string("-days 10") : validity) + " -extfile ext") &&
              sh(d + "openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    if (!ok) return false;
    // An RSA key first (quietly: an EC key makes it fail), else an EC one.
    if (testsupport::shellOk(d + "openssl rsa -in " + name + ".key -traditional -outform DER -out " + name + ".keyder"))
      return true;
    return
           sh(d + "openssl ec -in " + name + ".key -outform DER -out " + name + ".keyder");
  }
  std::string path(const std::string& f) const { return dir + "/" + f; }
};

// Ids of the test certificates in the certificate manager: the CA (trusted,
// the only link in /var/cm/hash_sha1), srv (RSA), ec (P-256) and cli, each
// with its key. The stand-in also has SRV_WITH_CLI_KEY, a pairing the real
// manager refuses to store.
enum : uint32_t { CA_CERT = 1, SRV_CERT = 2, EC_CERT = 3, CLI_CERT = 4, SRV_WITH_CLI_KEY = 7 };

// The runtime root with the certificate manager's files and the two
// services running on it; the test process is a bus client. The manager is
// the real vossa, or the stand-in (kestrad_fakecm) for the faults the real
// one cannot show.
class Env {
 public:
  std::string root;
  Certs* certs = nullptr;
  Proc kestrad, fakecm, vossa;
  zl::Looper* loop = nullptr;

  bool setUp(Certs& c, bool fakeCm = false) {
    certs = &c;
    char tmpl[] = "/tmp/kestrad-root-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_NOLEAVE", "1", 1);
    setenv("ZL_SERVICE", "300", 1);
    std::string hs = root + "/var/cm/hash_sha1";
    if (!sh("mkdir -p " + hs)) return false;
    // The CA's CRL, as the TLS service finds it among the links.
    sh("cp " + c.path("ca.crl") + " " + hs + "/00000001.r0");
    if (fakeCm ? !startFakeCm(c) : !startVossa(c)) return false;
    return startKestrad();
  }
  // The stand-in's certificate files: <id>.crt and <id>.key (DER).
  bool startFakeCm(Certs& c) {
    std::string hs = root + "/var/cm/hash_sha1", cm = root + "/fakecm";
    if (!sh("mkdir -p " + cm)) return false;
    sh("cp " + c.path("ca.pem") + " " + hs + "/00000001.0");
    auto put = [&](uint32_t id, const char* cert, const char* key) {
      std::string n = cm + "/" + std::to_string(id);
      sh("cp " + c.path(std::string(cert) + ".der") + " " + n + ".crt && cp " + c.path(std::string(key) + ".keyder") +
         " " + n + ".key");
    };
    put(SRV_CERT, "srv", "srv");
    put(EC_CERT, "ec", "ec");
    put(SRV_WITH_CLI_KEY, "srv", "cli");
    put(CLI_CERT, "cli", "cli");
    std::vector<std::string> env = {"OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1", "ZL_SERVICE=19", "FAKECM_DIR=" + cm};
    if (!fakecm.start({binDir() + "/kestrad_fakecm"}, env, true, root + "/fakecm.log")) return false;
    if (!waitSocket(19)) return false;
    loop = new zl::Looper();
    return true;
  }
  // The real certificate manager with the test certificates imported over
  // the bus, and CRL checking on (the TLS service reads it at start).
  bool startVossa(Certs& c) {
    std::string seed = root + "/var/cm/seed";
    sh("printf 'seed' > " + seed);  // no device service to ask
    std::vector<std::string> env = {"OMBRELIX_ROOT=" + root, "ZL_NOLEAVE=1", "ZL_SERVICE=19"};
    if (!vossa.start({binDir() + "/vossa"}, env, true, root + "/vossa.log")) return false;
    if (!waitSocket(19)) return false;
    loop = new zl::Looper();
    struct Import {
      uint32_t id;
      const char* name;
      bool key;
      bool trusted;
    } imports[] = {{CA_CERT, "ca", false, true},
                   {SRV_CERT, "srv", true, false},
                   {EC_CERT, "ec", true, false},
                   {CLI_CERT, "cli", true, false}};
    for (const Import& i : imports) {
      zl::message m;
      m.set(zl::raw_id(129), fileBytes(c.path(std::string(i.name) + ".der")));
      if (i.key) m.set(zl::raw_id(143), fileBytes(c.path(std::string(i.name) + ".keyder")));
      m.set(zl::bool_id(12), i.trusted);
      zl::message r = callCm(1, m, 1);
      if (zl::isError(r) || r.get(STD_ID, 0) != i.id) {
        fprintf(stderr, "import of %s: %s\n", i.name, zl::getError(r).c_str());
        return false;
      }
    }
    zl::message on;
    on.set(zl::bool_id(2), true);
    return !zl::isError(callCm(13, on, CMD_SET));
  }
  static vector<unsigned char> fileBytes(const std::string& path) {
    vector<unsigned char> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    int ch;
    while ((ch = fgetc(f)) != EOF) out.push_back((unsigned char)ch);
    fclose(f);
    return out;
  }
  bool startKestrad(bool noLeave = true) {
    std::vector<std::string> env = {"OMBRELIX_ROOT=" + root, "ZL_SERVICE=12"};
    env.push_back(noLeave ? "ZL_NOLEAVE=1" : "ZL_NOLEAVE=0");
    unlink((root + "/ram/zlbus/12").c_str());
    return kestrad.start({binDir() + "/kestrad"}, env, true, root + "/kestrad.log") && waitSocket(12);
  }
  bool waitSocket(unsigned svc) {
    std::string p = root + "/ram/zlbus/" + std::to_string(svc);
    for (int i = 0; i < 500; ++i) {
      if (access(p.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  void tearDown() {
    delete loop;
    loop = nullptr;
    kestrad.stop();
    fakecm.stop();
    vossa.stop();
    if (!root.empty()) sh("rm -rf " + root);
  }

  bool runUntil(const std::function<bool()>& done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop->runner().runOnce(10);
    }
    return true;
  }

  // Posts a command to [12] and waits for its reply.
  zl::message call(zl::message m, unsigned cmd, int ms = 10000, zl::Handler* from = nullptr) {
    m.set(SYS_TO, vector<unsigned>({12}));
    m.set(SYS_CMD, cmd);
    bool got = false;
    zl::message reply;
    (from ? from : loop)->postMessage(m, unsigned(ms), [&](const zl::message& r) {
      reply = r;
      got = true;
    });
    if (!runUntil([&] { return got; }, ms + 1000)) reply = zl::errorMsg(ERR_TIMEOUT, "test wait");
    return reply;
  }
  zl::message callCm(unsigned handler, zl::message m, unsigned cmd) {
    m.set(SYS_TO, vector<unsigned>({19, handler}));
    return loop->exchangeCmd(m, cmd, 10000);
  }
};

// A connected loopback TCP pair made through a listener: {client, server}.
inline bool tcpPair(int fds[2]) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, (sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0 || getsockname(ls, (sockaddr*)&a, &len) != 0) {
    close(ls);
    return false;
  }
  fds[0] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fds[0], (sockaddr*)&a, sizeof a) != 0) return false;
  fds[1] = accept(ls, nullptr, nullptr);
  close(ls);
  return fds[1] >= 0;
}

inline int tcpConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data while reading what comes back on a blocking socket;
// returns what was read once `want` bytes came or the time ran out.
inline std::string pump(int fd, const std::string& data, size_t want, int ms = 20000) {
  std::string got;
  size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p = {fd, short(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    poll(&p, 1, 50);
    if (p.revents & POLLOUT) {
      ssize_t w = write(fd, data.data() + sent, data.size() - sent);
      if (w > 0) sent += size_t(w);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0)
        got.append(buf, size_t(r));
      else if (r == 0)
        break;
    }
  }
  return got;
}

using testsupport::readText;

inline bool writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  for (int spins = 0; sent < data.size() && spins < 20000; ++spins) {
    ssize_t w = write(fd, data.data() + sent, data.size() - sent);
    if (w > 0)
      sent += size_t(w);
    else if (w < 0 && errno != EAGAIN)
      return false;
    else
      usleep(1000);
  }
  return sent == data.size();
}

inline std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  unsigned x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// Base of the suites that need the test certificates, made once per test
// program before its first suite runs.
class CertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sCerts) {
      sCerts = new Certs;
      if (!sCerts->make()) FAIL() << "openssl certificates";
    }
  }
  static Certs& certs() { return *sCerts; }

 private:
  static inline Certs* sCerts = nullptr;
};

// ... with a kestrad and a real certificate manager of its own for every
// test.
class ServiceTest : public CertsTest {
 protected:
  void SetUp() override { ASSERT_TRUE(env.setUp(certs())); }
  void TearDown() override { env.tearDown(); }
  Env env;
};

// ... with the stand-in certificate manager instead.
class FakeCmTest : public CertsTest {
 protected:
  void SetUp() override { ASSERT_TRUE(env.setUp(certs(), true)); }
  void TearDown() override { env.tearDown(); }
  Env env;
};

}  // namespace kt

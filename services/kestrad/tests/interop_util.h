// Helpers for running the engine against real TLS peers over loopback TCP:
// test certificates made with the openssl command, peer processes
// (openssl s_client/s_server, gnutls-cli/gnutls-serv) with bounded waits,
// and a pump that moves bytes between a socket and an engine connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/qcrypt/pem.h"
#include "services/kestrad/include/qtls/handshake_msgs.h"
#include "services/kestrad/include/qtls/tls.h"
#include "services/kestrad/truststore.h"
#include "tests/support/files.h"
#include "tests/support/shell.h"

namespace qtls_test {

inline long long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

using testsupport::readText;

inline bool sh(const std::string& cmd) { return testsupport::shellOk(cmd); }

// Certificates and keys made once per test program in a fresh directory:
// a CA, leaves for RSA-2048, P-256, P-384 and Ed25519 ("localhost",
// 127.0.0.1), a client certificate, a self-signed (untrusted) leaf, a leaf
// for another name and an expired leaf.
class TestPki {
 public:
  static TestPki& get() {
    static TestPki* pki = new TestPki();
    return *pki;
  }
  bool ok() const { return mOk; }
  const std::string& dir() const { return mDir; }
  std::string cert(const std::string& name) const { return mDir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return mDir + "/" + name + ".key"; }
  std::string ca() const { return cert("ca"); }
  std::string dhParams() const { return mDir + "/dh.pem"; }

 private:
  TestPki() {
    // One set per build directory, shared by the test programs (ctest runs
    // each case in its own process): made under a lock, reused while fresh.
    std::string base = OMB_BUILD_DIR;
    mDir = base + "/kestrad-test-pki-cm";
    int lock = open((mDir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return;
    struct stat st;
    std::string done = mDir + "/done";
    if (stat(done.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 7 * 86400) {
      mOk = true;
    } else {
      sh("rm -rf " + mDir + " && mkdir -p " + mDir);
      make();
      if (mOk) sh("touch " + done);
    }
    flock(lock, LOCK_UN);
    close(lock);
  }
  void make() {
    const std::string d = mDir;
    // The CA and the RSA, P-256, P-384, client and wrong-name leaves come
    // from the certificate manager (its local CA); openssl adds, with the
    // CA's exported key, what the manager does not make.
    mOk = sh(std::string(OMB_SOURCE_DIR) + "/services/kestrad/tests/manager_pki.sh " + OMB_BUILD_DIR + "/bin " + d);
    mOk = mOk && leaf("ed25519", "-newkey ed25519", "localhost");
    mOk = mOk && sh("cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 30"
                    " -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    // The expired leaf needs explicit dates: `openssl ca` with a minimal
    // configuration.
    mOk = mOk && sh("cd " + d + " && : > index.txt && echo 01 > serial && printf '%s\\n' '[ca]' 'default_ca=d' '[d]' "
                    "'dir=.' 'database=./index.txt' 'new_certs_dir=.' 'serial=./serial' 'policy=p' 'default_md=sha256' "
                    "'copy_extensions=copy' '[p]' 'commonName=supplied' > ca.cnf"
                    " && openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=localhost"
                    " -addext subjectAltName=DNS:localhost"
                    " && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem"
                    " -startdate 20200101000000Z -enddate 20200201000000Z -notext");
    // A 2048-bit safe prime with generator 5 (the engine's own group) for
    // gnutls-serv's DHE suites.
    std::string dh = dhGroupPem();
    FILE* f = fopen(dhParams().c_str(), "w");
    if (f) {
      fputs(dh.c_str(), f);
      fclose(f);
    }
  }
  bool leaf(const std::string& name, const std::string& keyOpt, const std::string& cn) {
    std::string san = cn == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + cn;
    return sh("cd " + mDir + " && openssl req " + keyOpt + " -nodes -keyout " + name + ".key -out " + name +
              ".csr -subj /CN=" + cn + " && printf 'subjectAltName=" + san +
              "\\nbasicConstraints=CA:FALSE\\n' > " + name + ".ext && openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " + name + ".pem -extfile " + name + ".ext");
  }
  static std::string dhGroupPem() {
    qcrypt::BigNum p, g;
    qtls::fixedDhGroup(p, g);
    vector<unsigned char> pb = p.toBytes();
    // DHParameter ::= SEQUENCE { prime INTEGER, base INTEGER } (PKCS #3).
    std::vector<unsigned char> der = {0x30, 0x82, 0, 0, 0x02, 0x82, uint8_t((pb.size() + 1) >> 8), uint8_t(pb.size() + 1), 0};
    der.insert(der.end(), pb.begin(), pb.end());
    der.push_back(0x02);
    der.push_back(0x01);
    der.push_back(uint8_t(g.toBytes()[0]));
    der[2] = uint8_t((der.size() - 4) >> 8);
    der[3] = uint8_t(der.size() - 4);
    vector<unsigned char> v(der.data(), der.data() + der.size());
    return qcrypt::encodePemType(v, "DH PARAMETERS").c_str();
  }

  bool mOk = false;
  std::string mDir;
};

// A peer program in its own process group; stdin is a pipe, stdout and
// stderr go to a file. The destructor kills the group and reaps it.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/kestrad-peer-XXXXXX";
    int fd = mkstemp(tmpl);
    mLog = tmpl;
    int in[2];
    if (fd < 0 || pipe(in) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(fd, 1);
      dup2(fd, 2);
      close(in[0]);
      close(in[1]);
      close(fd);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(mPid, mPid);
    close(in[0]);
    close(fd);
    mStdin = in[1];
  }
  ~PeerProcess() {
    if (mStdin >= 0) close(mStdin);
    if (mPid > 0 && !mExited) {
      kill(-mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (!mLog.empty()) unlink(mLog.c_str());
  }
  void write(const std::string& s) {
    if (mStdin >= 0 && ::write(mStdin, s.data(), s.size()) < 0) {
    }
  }
  void closeStdin() {
    if (mStdin >= 0) close(mStdin);
    mStdin = -1;
  }
  // Waits up to ms for the process to end; true when it did.
  bool wait(int ms) {
    long long end = nowMs() + ms;
    while (mPid > 0 && !mExited) {
      int st = 0;
      pid_t r = waitpid(mPid, &st, WNOHANG);
      if (r == mPid) {
        mExited = true;
        mStatus = st;
        break;
      }
      if (nowMs() > end) return false;
      usleep(5000);
    }
    return mExited;
  }
  std::string output() const { return readText(mLog); }
  pid_t pid() const { return mPid; }
  bool exited() {
    if (mPid > 0 && !mExited && waitpid(mPid, &mStatus, WNOHANG) == mPid) mExited = true;
    return mExited;
  }

 private:
  pid_t mPid = -1;
  int mStdin = -1;
  bool mExited = false;
  int mStatus = 0;
  std::string mLog;
};

// A listening socket on 127.0.0.1 with a free port.
inline int listenLoopback(int& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

inline int freePort() {
  int port = 0;
  int s = listenLoopback(port);
  if (s >= 0) close(s);
  return port;
}

// True when process `pid` holds a TCP socket listening on the port and no
// other process holds an IPv4 one there: a free port found earlier may have
// been taken by a test running at the same time, whose peer would then answer
// the client's IPv4 connection (a peer that listens on both families may get
// the IPv6 one and fail only the IPv4 bind).
inline bool listensOn(pid_t pid, int port) {
  char want[16];
  snprintf(want, sizeof want, ":%04X", unsigned(port));
  std::vector<std::string> v4, all;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table = readText(file);
    size_t at = table.find('\n');  // past the heading
    while (at != std::string::npos) {
      ++at;
      size_t eol = table.find('\n', at);
      std::string line = table.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      at = eol;
      char local[64], state[8];
      unsigned long ino = 0;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &ino) != 3) continue;
      std::string l(local);
      if (strcmp(state, "0A") == 0 && l.size() > 5 && l.compare(l.size() - 5, 5, want) == 0) {
        std::string inode = "socket:[" + std::to_string(ino) + "]";
        all.push_back(inode);
        if (file[strlen(file) - 1] == 'p') v4.push_back(inode);
      }
    }
  }
  std::vector<std::string> own;
  for (int fd = 0; fd < 256; ++fd) {
    char path[64], link[128];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", int(pid), fd);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) continue;
    own.emplace_back(link, size_t(n));
  }
  auto owned = [&](const std::string& inode) { return std::find(own.begin(), own.end(), inode) != own.end(); };
  for (const std::string& i : v4)
    if (!owned(i)) return false;
  for (const std::string& i : all)
    if (owned(i)) return true;
  return false;
}

// Connects to 127.0.0.1:port, retrying while the peer starts (up to ms).
inline int connectLoopback(int port, int ms) {
  long long end = nowMs() + ms;
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    if (nowMs() > end) return -1;
    usleep(20000);
  }
}

inline int acceptWithin(int listener, int ms) {
  pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// An engine connection on a connected socket: the output callback writes to
// the socket, received data collects in `data`.
class EngineEnd {
 public:
  explicit EngineEnd(int fd) : mFd(fd) {}
  ~EngineEnd() {
    conn.reset();
    if (mFd >= 0) close(mFd);
  }
  qtls::TlsConnection::OutputCallback output() {
    return [this](const uint8_t* p, size_t n) {
      while (n > 0 && mFd >= 0) {
        ssize_t w = ::send(mFd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
      }
    };
  }
  qtls::TlsConnection::DataCallback dataSink() {
    return [this](const uint8_t* p, size_t n) { data.append(reinterpret_cast<const char*>(p), n); };
  }
  // Feeds socket bytes to the engine until done() holds, the connection
  // closes, the socket ends, or ms pass. Returns done().
  bool pump(const std::function<bool()>& done, int ms) {
    long long end = nowMs() + ms;
    while (!done()) {
      if (!conn || conn->closed || eof) return done();
      long long left = end - nowMs();
      if (left <= 0) return false;
      pollfd p = {mFd, POLLIN, 0};
      int r = poll(&p, 1, int(left));
      if (r <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = recv(mFd, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        continue;
      }
      conn->feed(buf, size_t(n));
    }
    return true;
  }
  void closeSocket() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
  }

  std::unique_ptr<qtls::TlsConnection> conn;
  std::string data;
  bool eof = false;

 private:
  int mFd;
};

// Engine configuration from files of the test PKI.
inline std::shared_ptr<qtls::TlsConfig> engineConfig(const std::string& ciphers, const std::string& certName,
                                                     uint32_t verifyMode, bool trust) {
  auto conf = std::make_shared<qtls::TlsConfig>();
  TestPki& pki = TestPki::get();
  if (!qtls::parseCipherList(string(ciphers.c_str()), conf->cipherSuites)) return nullptr;
  if (!certName.empty()) {
    conf->certChain = qcrypt::readCertChain(string(readText(pki.cert(certName)).c_str()));
    std::unique_ptr<qcrypt::PrivateKey> k = qcrypt::readPrivateKey(string(readText(pki.key(certName)).c_str()), string());
    if (conf->certChain.empty() || !k) return nullptr;
    conf->privKey = std::shared_ptr<qcrypt::PrivateKey>(k.release());
  }
  conf->verifyMode = verifyMode;
  if (trust) {
    auto store = std::make_shared<qtls::TrustStore>();
    if (!qtls::loadTrustStorePem(*store, string(readText(pki.ca()).c_str()))) return nullptr;
    conf->trustStore = store;
  }
  qtls::fixedDhGroup(conf->dhPrime, conf->dhGenerator);
  return conf;
}

}  // namespace qtls_test

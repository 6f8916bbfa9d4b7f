// The HTTP server in this process, on a loopback listener of its own, with
// curl and plain sockets as clients: media items with their ranges and
// refusals, static files, the connection limit and the request time-out.
// The media library is a small table installed as the program's hook.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/qmsg/runner.h"
#include "services/upnp/context.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using testsupport::readText;
using testsupport::writeText;

// The media library of server 1: item index -> file path ("" = no MIME).
std::map<uint32_t, std::string> gItems;
const char* const kSalt = "saltsaltsa";

int lookup(upnp::InterfaceState&, uint32_t serverId, const string& salt, uint32_t index, string& path,
           string& mime) {
  if (serverId != 1) return upnp::MEDIA_NOT_FOUND;
  if (salt != kSalt) return upnp::MEDIA_BAD_SALT;
  auto it = gItems.find(index);
  if (it == gItems.end() || it->second.empty()) return upnp::MEDIA_NOT_FOUND;
  path = it->second.c_str();
  mime = "video/mp4";
  return upnp::MEDIA_FOUND;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upnp-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ctx_ = new upnp::UpnpContext;
    ctx_->etcDir = (dir_ + "/").c_str();
    ctx_->serverString = "Ombrelix/test";
    upnp::hooks().mediaItem = &lookup;

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener_, 128), 0);
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);

    ifs_ = new upnp::InterfaceState;
    ifs_->name = "lan";
    ifs_->address = INADDR_LOOPBACK;
    ifs_->httpSocket = listener_;
    ifs_->hasConfig = true;
    ifs_->config.type = upnp::IF_INTERNAL;
    upnp::MediaServerConfig m;
    m.id = 1;
    ifs_->mediaConfigs[1] = m;
    upnp::MediaServerConfig fenced;
    fenced.id = 2;
    fenced.allowedClient = 0x0a000063;  // 10.0.0.99, not this client
    ifs_->mediaConfigs[2] = fenced;
    ctx_->interfaces[7] = ifs_;
    upnp::UpnpContext* c = ctx_;
    zl::getRunner()->addSocket(listener_, zl::ThinRunner::READ, [c](int fd, unsigned) {
      upnp::acceptConnection(*c, fd);
    });

    // A 10000-byte media file with a recognisable pattern.
    media_ = dir_ + "/clip.mp4";
    for (int i = 0; i < 10000; ++i) content_ += char('A' + i % 23);
    writeText(media_, content_);
    writeText(dir_ + "/outside.mp4", "secret");
    ASSERT_EQ(symlink((dir_ + "/outside.mp4").c_str(), (dir_ + "/link.mp4").c_str()), 0);
    gItems = {{1, media_}, {2, dir_ + "/missing.mp4"}, {3, dir_ + "/link.mp4"}, {4, ""}, {5, dir_}};
  }
  void TearDown() override {
    upnp::hooks().mediaItem = nullptr;
    zl::getRunner()->removeSocket(listener_);
    delete ctx_;  // closes the connections and frees the interface
    close(listener_);
    netns::runWait({"/bin/rm", "-rf", dir_});
  }

  // Runs the loop until `done` holds or ms pass.
  template <class P>
  bool pump(P done, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      zl::getRunner()->runOnce(10);
    }
    return true;
  }

  // curl against the listener, run while the loop serves it: the headers
  // (with -D) and the body.
  struct Reply {
    int rc = -1;
    std::string headers, body;
    bool has(const std::string& s) const { return headers.find(s) != std::string::npos; }
  };
  Reply curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {netns::findProgram("curl"), "-s", "--max-time", "10", "-D", dir_ + "/h",
                                     "-o", dir_ + "/b"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    unlink((dir_ + "/h").c_str());
    unlink((dir_ + "/b").c_str());
    netns::Process p = netns::spawnIn(0, argv);
    int st = -1;
    pid_t pid = p.pid();
    bool ended = pump([&] { return waitpid(pid, &st, WNOHANG) == pid; });
    Reply r;
    if (!ended) return r;
    p.release();
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.headers = readText(dir_ + "/h");
    r.body = readText(dir_ + "/b");
    // With -I curl writes the headers to the output too.
    if (!r.headers.empty() && r.body.compare(0, r.headers.size(), r.headers) == 0) r.body.erase(0, r.headers.size());
    return r;
  }
  std::string item(unsigned index, const char* salt = kSalt, unsigned server = 1) {
    return "/MediaItems/" + std::to_string(server) + "/" + salt + "/" + std::to_string(index);
  }

  // A connection from 127.0.0.1, or from the loopback address `from`
  // (host order) when one is given.
  int connectClient(uint32_t from = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(from);
      if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        close(fd);
        return -1;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // True once the server has closed `fd` (a read gives end of file).
  static bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  unsigned serverConnections() const { return unsigned(ctx_->connections.size()); }

  std::string dir_, media_, content_;
  upnp::UpnpContext* ctx_ = nullptr;
  upnp::InterfaceState* ifs_ = nullptr;
  int listener_ = -1;
  unsigned port_ = 0;
};

TEST_F(ServerTest, MediaRangesAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* status;
    const char* contentRange;
    size_t from;  // expected body = content_ from here (npos: empty body)
  };
  const size_t none = std::string::npos;
  const Case cases[] = {
      {"no range", {}, "HTTP/1.1 206 OK", "Content-Range: bytes 0-9999/10000", 0},
      {"range start", {"-H", "Range: bytes=500-999"}, "HTTP/1.1 206 OK", "Content-Range: bytes 500-9999/10000", 500},
      {"last byte", {"-H", "Range: bytes=9999-"}, "HTTP/1.1 206 OK", "Content-Range: bytes 9999-9999/10000", 9999},
      {"suffix form", {"-H", "Range: bytes=-100"}, "HTTP/1.1 206 OK", "Content-Range: bytes 0-9999/10000", 0},
      {"start at end", {"-H", "Range: bytes=10000-"}, "HTTP/1.1 416", "CONTENT-RANGE: bytes */10000", none},
      {"start past end", {"-H", "Range: bytes=20000-30000"}, "HTTP/1.1 416", "CONTENT-RANGE: bytes */10000", none},
      {"start overflows", {"-H", "Range: bytes=99999999999999999999999-"}, "HTTP/1.1 416",
       "CONTENT-RANGE: bytes */10000", none},
      {"head", {"-I"}, "HTTP/1.1 206 OK", "Content-Length:10000", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(item(1), c.extra);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.headers.compare(0, strlen(c.status), c.status), 0) << r.headers;
    EXPECT_TRUE(r.has(c.contentRange)) << r.headers;
    if (c.from == none)
      EXPECT_EQ(r.body, "");
    else
      EXPECT_TRUE(r.body == content_.substr(c.from)) << r.body.size() << " bytes";
  }
  Reply r = curl(item(1), {"-H", "Range: bytes=500-"});
  EXPECT_TRUE(r.has("Content-Length:9500")) << r.headers;
  EXPECT_TRUE(r.has("transferMode.dlna.org: Streaming"));
  // curl may be gone before the loop has seen the last close.
  EXPECT_TRUE(pump([&] { return serverConnections() == 0; }, 5000)) << "every answer closes its connection";
}

TEST_F(ServerTest, MediaRefusals) {
  struct Case {
    const char* name;
    std::string path;
    const char* status;
  };
  const Case cases[] = {
      {"file gone", item(2), "HTTP/1.1 404"},
      {"symbolic link", item(3), "HTTP/1.1 404"},
      {"no mime type", item(4), "HTTP/1.1 404"},
      {"a directory", item(5), "HTTP/1.1 404"},
      {"index not listed", item(77), "HTTP/1.1 404"},
      {"wrong salt", item(1, "wrongsalt0"), "HTTP/1.1 404"},
      {"client not allowed", item(1, kSalt, 2), "HTTP/1.1 404"},
      {"server not here", item(1, kSalt, 3), "HTTP/1.1 400"},
      {"six-digit id", "/MediaItems/100000/x/1", "HTTP/1.1 400"},
      {"nine-digit index", "/MediaItems/1/x/100000000", "HTTP/1.1 400"},
      {"id not digits", "/MediaItems/1a/x/1", "HTTP/1.1 400"},
      {"no index", "/MediaItems/1/saltonly", "HTTP/1.1 400"},
      {"empty index", "/MediaItems/1/x/", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(c.path);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.headers.compare(0, strlen(c.status), c.status), 0) << r.headers;
    EXPECT_FALSE(r.has("206")) << "no stream header before the refusal";
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST_F(ServerTest, StaticFilesServedWhole) {
  // Larger than one 32768-byte read.
  std::string big;
  for (int i = 0; i < 50000; ++i) big += char('a' + i % 26);
  writeText(dir_ + "/big.xml", big);
  std::string gif = "GIF89a-not-really";
  writeText(dir_ + "/logo16.gif", gif);
  upnp::addStaticFile(*ctx_, "/big.xml", "big.xml");
  upnp::addStaticFile(*ctx_, "/logo16.gif", "logo16.gif");
  upnp::addStaticFile(*ctx_, "/gone.xml", "gone.xml");

  Reply r = curl("/big.xml");
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(r.has("HTTP/1.1 200 OK"));
  EXPECT_TRUE(r.has("CONTENT-LENGTH: 50000")) << r.headers;
  EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";

  r = curl("/logo16.gif", {"-H", "Accept-Language: de"});
  EXPECT_TRUE(r.has("CONTENT-TYPE: image/gif")) << r.headers;
  EXPECT_TRUE(r.has("CONTENT-LANGUAGE: en-us"));
  EXPECT_EQ(r.body, gif);

  r = curl("/big.xml", {"-I"});
  EXPECT_TRUE(r.has("CONTENT-LENGTH: 50000")) << r.headers;
  EXPECT_EQ(r.body, "");

  for (const char* path : {"/gone.xml", "/not-mapped.xml", "/"}) {
    r = curl(path);
    EXPECT_TRUE(r.has("HTTP/1.1 404")) << path << "\n" << r.headers;
  }
  r = curl("/big.xml", {"-X", "DELETE"});
  EXPECT_TRUE(r.has("HTTP/1.1 501")) << r.headers;
}

// 64 connections at most per interface and 8 per client address; a new
// host when the interface is full (8 addresses of 8 here) makes room: the
// oldest idle connection of an address holding most is closed, and the new
// host is served. A request must be whole within 10 s of the accept, so
// idle and slow clients lose theirs and the interface serves again.
TEST_F(ServerTest, ConnectionLimitAndSlowClients) {
  std::vector<int> idle;
  auto started = std::chrono::steady_clock::now();
  for (uint32_t host = 2; host <= 9; ++host) {
    for (int i = 0; i < 8; ++i) {
      int fd = connectClient(0x7f000000u | host);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
      // In order, so that the first one is the oldest.
      ASSERT_TRUE(pump([&] { return serverConnections() == idle.size(); }, 5000));
    }
  }
  // A ninth from one address is closed at once.
  int extra = connectClient(0x7f000002u);
  ASSERT_GE(extra, 0);
  ASSERT_TRUE(pump([&] { return closedByServer(extra); }, 5000)) << "the ninth from one address is closed at once";
  close(extra);
  EXPECT_EQ(serverConnections(), 64u);

  writeText(dir_ + "/small.xml", "<a/>");
  upnp::addStaticFile(*ctx_, "/small.xml", "small.xml");
  // Another host is served although the interface is full.
  Reply other = curl("/small.xml", {"--interface", "127.0.0.10"});
  EXPECT_TRUE(other.has("HTTP/1.1 200 OK")) << other.headers;
  EXPECT_TRUE(pump([&] { return closedByServer(idle[0]); }, 5000)) << "the oldest idle connection makes room";
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedByServer(idle[i])) << i;
  close(idle[0]);
  idle.erase(idle.begin());

  const std::string partial = "GET /big.xml HTTP/1.1\r\nHost: x\r\n";
  size_t sent = 0;
  bool allClosed = pump(
      [&] {
        if (sent < partial.size() && send(idle[0], partial.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
        for (int fd : idle)
          if (!closedByServer(fd)) return false;
        return true;
      },
      20000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(allClosed);
  EXPECT_GE(secs, 8.0) << "dropped before the 10 s were up";
  EXPECT_EQ(serverConnections(), 0u);
  for (int fd : idle) close(fd);

  Reply r = curl("/small.xml");
  EXPECT_TRUE(r.has("HTTP/1.1 200 OK")) << r.headers;
}

// A client that leaves in the middle of a stream ends that stream only.
TEST_F(ServerTest, ClientGoneMidStream) {
  std::string big(8 << 20, 'm');
  writeText(media_, big);
  int fd = connectClient();
  ASSERT_GE(fd, 0);
  std::string req = "GET " + item(1) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string got;
  ASSERT_TRUE(pump([&] {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, size_t(n));
    return got.size() > 100000;
  }));
  // Unread data makes the close a reset: the next writes fail.
  close(fd);
  EXPECT_TRUE(pump([&] { return serverConnections() == 0; }, 10000));
  Reply r = curl(item(1), {"-H", "Range: bytes=8388600-"});
  EXPECT_EQ(r.body, std::string(8, 'm'));
}

// A request that never ends its header block is cut off at the size limit
// with 400 rather than kept growing.
TEST_F(ServerTest, OverlongRequestRefused) {
  int fd = connectClient();
  ASSERT_GE(fd, 0);
  std::string blob = "GET / HTTP/1.1\r\n";
  while (blob.size() < upnp::MAX_INPUT + 1000) blob += "X-Filler: " + std::string(1000, 'x') + "\r\n";
  std::string got;
  size_t sent = 0;
  bool closed = pump(
      [&] {
        if (sent < blob.size()) {
          ssize_t n = send(fd, blob.data() + sent, blob.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent += size_t(n);
        }
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, size_t(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      8000);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 400"), 0) << got;
}

}  // namespace

// An independent peer written in Python from the protocol's byte tables
// (peers/btest_peer.py) against our server and against our client: the
// golden test command, the related connections, the UDP port, the markers
// in the data stream, payload without the byte 7, and the MD5 answer.
#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

const char kGolden[] = "01020000008000000000000000000000";

std::string peerScript() { return src("services/qorvel/tests/peers/btest_peer.py"); }

class QorvelPeer : public QorvelEnv {
 protected:
  // Runs the Python client in the peer namespace against our server.
  Reply pyClient(const std::string& c, const std::string& seconds) {
    Reply r;
    r.json = netns::outputIn(peer_.holder(), {"/usr/bin/python3", peerScript(), "client", "10.53.0.1", c, seconds}, &r.rc,
                             40000);
    return r;
  }
};

TEST_F(QorvelPeer, PythonClientReceivesFromOurServer) {
  ASSERT_TRUE(server_->qorvel(0));
  ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false"}).ok());
  Reply r = pyClient("tcp-recv", "3.5");
  EXPECT_EQ(r.rc, 0) << r.json << slurp(server_->log());
  EXPECT_EQ(r.str("command"), kGolden);
  EXPECT_EQ(r.str("hello").substr(0, 2), "01");
  EXPECT_EQ(r.num("method"), 1u);
  EXPECT_GT(r.num("received"), 1000000u) << r.json;
  // The server's markers: one a second, numbered from 1, with its CPU load
  // (12 % from the system service) in byte 1.
  EXPECT_NE(r.json.find("\"cpu\": 140, \"seq\": 1"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find("\"seq\": 2"), std::string::npos) << r.json;
}

TEST_F(QorvelPeer, PythonClientWithRelatedConnectionsBothWays) {
  ASSERT_TRUE(server_->qorvel(0));
  ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false"}).ok());
  netns::Process py = peer_.run({"/usr/bin/python3", peerScript(), "client", "10.53.0.1", "tcp-both3", "4"},
                                dir_ + "/py.out");
  Reply obj;
  bool seen = waitUntil([&] {
    obj = server_->zcon({"29,1", "getall"});
    return obj.num("u32:0x36") >= 2;  // the server read our peer's markers
  }, 20000);
  EXPECT_TRUE(seen) << obj.json << slurp(server_->log());
  EXPECT_EQ(obj.num("u32:0x2d"), 3u) << obj.json;
  EXPECT_EQ(obj.num("u32:0x20"), 768u);
  EXPECT_TRUE(waitUntil([&] { return !py.running(); }, 20000));
  Reply r;
  r.json = slurp(dir_ + "/py.out");
  EXPECT_NE(r.json.find("\"errors\": []"), std::string::npos) << r.json;
  EXPECT_EQ(r.num("method") & 0xff, 1u);
  EXPECT_NE(r.num("method") >> 8, 0u);
  EXPECT_GT(r.num("received"), 1000000u) << r.json;
}

TEST_F(QorvelPeer, PythonClientGetsTheUdpPortAndDatagrams) {
  ASSERT_TRUE(server_->qorvel(0));
  ASSERT_TRUE(server_->zcon({"29,1", "set", "bool:2=false", "u32:3=3000"}).ok());
  Reply r = pyClient("udp-recv", "3");
  EXPECT_EQ(r.rc, 0) << r.json << slurp(server_->log());
  EXPECT_EQ(r.num("udp_port"), 3001u);  // base + id for the first connection
  EXPECT_GT(r.num("datagrams"), 100u) << r.json;
  EXPECT_EQ(r.num("datagram_size"), 1000u - 28u);  // the size is the IP packet
}

struct PyServerCase {
  const char* name;
  const char* mode;
  const char* user;
  const char* password;
};

class QorvelPyServer : public QorvelEnv, public ::testing::WithParamInterface<PyServerCase> {};

// Our client against the Python server: the command is the golden one, the
// MD5 challenge is answered, and the server's markers become our transmit
// reports (the client sends too).
TEST_P(QorvelPyServer, OurClientRunsTheTest) {
  const PyServerCase c = GetParam();
  std::vector<std::string> argv = {"/usr/bin/python3", peerScript(), "server", c.mode, "4"};
  if (*c.user) {
    argv.push_back(c.user);
    argv.push_back(c.password);
  }
  netns::Process py = netns::spawnIn(0, argv, dir_ + "/py.out");
  ASSERT_TRUE(waitUntil([&] { return slurp(dir_ + "/py.out").find("listening") != std::string::npos; }));
  ASSERT_TRUE(client_->qorvel(peer_.holder()));
  std::vector<std::string> f = {"u32:31=1", "u32:32=256", "bool:40=true", "u32:45=1"};
  if (*c.user) {
    f.push_back(std::string("str:33=") + c.user);
    f.push_back(std::string("str:34=") + c.password);
  }
  unsigned id = startTest(f);
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 2, "0x40");
  EXPECT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log()) << slurp(dir_ + "/py.out");
  EXPECT_GT(r.num("u64:0x3d"), 0u) << r.json;
  EXPECT_TRUE(waitUntil([&] { return !py.running(); }, 20000));
  std::string out = slurp(dir_ + "/py.out");
  EXPECT_NE(out.find(std::string("\"command\": \"") + kGolden + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"errors\": []"), std::string::npos) << out;
  if (std::string(c.mode) == "md5") {
    EXPECT_NE(out.find("\"md5_ok\": true"), std::string::npos) << out;
  }
  // Our client's markers reached the Python server.
  EXPECT_NE(out.find("\"seq\": 1"), std::string::npos) << out;
  EXPECT_EQ(slurp(client_->log()).find(c.password[0] ? c.password : "\x01"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, QorvelPyServer,
                         ::testing::Values(PyServerCase{"NoAuth", "none", "", ""},
                                           PyServerCase{"Md5", "md5", "operator-with-a-long-name-of-40-bytes!", "pw-md5-7"}),
                         [](const ::testing::TestParamInfo<PyServerCase>& i) { return std::string(i.param.name); });

}  // namespace

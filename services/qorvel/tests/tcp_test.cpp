// Own client against own server over veth, driven through zcon: TCP tests
// with one and four connections in each direction, the per-second results
// and the speed limits.
#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

class QorvelTcp : public QorvelEnv {};

TEST_F(QorvelTcp, OneConnectionReceiveReportsEverySecond) {
  startBoth();
  unsigned id = startTest({"u32:31=1", "u32:32=256", "u32:45=1"});
  ASSERT_NE(id, 0u);
  Reply r = runFor(id, 3, "0x40");
  EXPECT_EQ(r.num("u32:0x14"), 5u) << r.json << slurp(client_->log());
  EXPECT_GE(r.num("u32:0x40"), 3u);
  EXPECT_GT(r.num("u64:0x3f"), 1000000u) << r.json;  // more than 1 Mbit/s over veth
  EXPECT_EQ(r.num("u32:0x1f"), 1u);
  EXPECT_EQ(r.num("u32:0x20"), 256u);
  EXPECT_EQ(r.num("u32:0x2d"), 1u);
  EXPECT_EQ(r.str("ip:0x1e"), "10.53.0.1");
  // The server lists the test with the client's address.
  Reply all = server_->zcon({"29,1", "getall"});
  EXPECT_NE(all.json.find("10.53.0.2"), std::string::npos) << all.json;
  EXPECT_TRUE(client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)}).ok());
  if (getenv("QV_DEBUG")) printf("%s\n%s\n%s\n", r.json.c_str(), all.json.c_str(), slurp(client_->log()).c_str());
}

}  // namespace

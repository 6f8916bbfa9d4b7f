// The HTTP server end to end: the real program on the router with the
// scripted network service, curl and xmllint in the LAN namespace.
#include "services/upnp/tests/upnp_env.h"

namespace {

using namespace upnptest;

class HttpTest : public UpnpEnv {};

TEST_F(HttpTest, DescriptionsAndStaticFiles) {
  startStandard();
  int rc = -1;
  std::string desc = curl({"-i", url("/gateway_description.xml")}, &rc);
  ASSERT_EQ(rc, 0) << router_.log();
  EXPECT_NE(desc.find("HTTP/1.1 200 OK"), std::string::npos) << desc;
  EXPECT_NE(desc.find("CONTENT-TYPE: text/xml"), std::string::npos);
  EXPECT_NE(desc.find("<URLBase>http://10.77.0.1:2828</URLBase>"), std::string::npos) << desc;
  EXPECT_NE(desc.find("<UDN>uuid:UUID-BELVANTI-INTERNET-GATEWAY-DEVICE-TESTID</UDN>"), std::string::npos);
  std::cerr << desc;
}

}  // namespace

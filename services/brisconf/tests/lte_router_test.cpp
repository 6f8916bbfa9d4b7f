// Set-up mode 5 (LTE as the WAN) end to end.
#include "services/brisconf/tests/router_fixture.h"

namespace {

using bristest::ip;

// The router fixture's interfaces plus the LTE interface 20 (type 58) with
// profile 1; [20,102] holds profiles 1 ("internet") and 2 ("m2m").
std::string lteNet() {
  std::string net = bristest::kNet;
  size_t at = net.find("{\"id\": 10,");
  net.insert(at, R"({"id": 20, "u32:0x10001": 58, "raw:1001": "020000000020", "str:1006": "lte1",
      "u32[]:1029": [1], "bool:1040": true, "str[]:STD_NOTES": ["SIM not registered"]},
    )");
  at = net.find("{\"handler\": 102, \"objects\": []}");
  net.replace(at, std::string("{\"handler\": 102, \"objects\": []}").size(),
              R"({"handler": 102, "objects": [{"id": 1, "str:STD_NAME": "default", "str:12": "internet", "u32:5": 3},
                                  {"id": 2, "str:STD_NAME": "m2m", "str:12": "m2m"}]},
  {"handler": 107, "record": {"u32:6": 2, "u32:100": 77}})");
  return net;
}

class LteRouter : public bristest::RouterFixture {};

TEST_F(LteRouter, RefusedWithoutAnLteInterface) {
  start();
  zl::message s;
  s.set(zl::string_id(901), "internet");
  s.set(zl::be32_id(5), ip("192.168.7.1"));
  zl::message r = ask(CMD_SET, s, 5);
  EXPECT_EQ(zl::getErrno(r), ERR_FAILED);
  EXPECT_STREQ(zl::getError(r).c_str(), "LTE Interface is not ready!");
  EXPECT_EQ(settledWrites(), "");
}

TEST_F(LteRouter, ReadsAndSetsTheAccessPoint) {
  std::string net = lteNet();
  start(net.c_str());
  zl::message r = ask(CMD_GET, zl::message(), 5);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  EXPECT_EQ(r.get(zl::u32_id(906), 0u), 20u);
  EXPECT_EQ(r.get(zl::string_id(900), string()), "lte1");
  EXPECT_EQ(r.get(zl::string_id(901), string()), "internet");
  EXPECT_TRUE(r.get(zl::bool_id(905), false));
  // Not a board with the antenna switch: 4, whatever [20,107] holds.
  EXPECT_EQ(r.get(zl::u32_id(902), 0u), 4u);
  EXPECT_FALSE(r.get(zl::bool_id(904), true));
  const vector<string>* notes = r.find(STD_NOTES);
  ASSERT_TRUE(notes && notes->size() == 1);
  EXPECT_EQ((*notes)[0], "SIM not registered");

  // An access-point name of an existing profile reuses that profile.
  zl::message s;
  s.set(zl::string_id(900), "lte1");
  s.set(zl::string_id(901), "m2m");
  s.set(zl::u32_id(902), 4u);
  r = ask(CMD_SET, s, 5);
  ASSERT_FALSE(zl::isError(r)) << zl::getError(r).c_str();
  std::string w = settledWrites();
  EXPECT_NE(w.find("{\"path\":[20,0],\"cmd\":\"setobj\",\"id\":20,\"request\":{\"str:0x3ee\":\"lte1\","
                   "\"u32[]:0x405\":[2],"),
            std::string::npos)
      << w;
  EXPECT_EQ(w.find("\"path\":[20,102],\"cmd\":\"addobj\""), std::string::npos) << w;

  // A new one is a copy of the first profile under the new name.
  s.set(zl::string_id(901), "iot.example");
  ASSERT_FALSE(zl::isError(ask(CMD_SET, s, 5)));
  w = settledWrites();
  EXPECT_NE(w.find("{\"path\":[20,102],\"cmd\":\"addobj\",\"id\":3,\"request\":{\"u32:0x5\":3,\"str:0xc\":\"iot.example\","
                   "\"str:STD_NAME\":\"iot.example\""),
            std::string::npos)
      << w;

  // The status is polled while the interface exists and the page is open.
  zl::Looper loop;
  zl::Handler page;
  loop.addHandler(1, &page);
  page.subscribe({166, 5}, CMD_NOTIFY);
  zl::message get;
  get.set(SYS_TO, vector<uint32_t>{166, 5});
  get.set(SYS_CMD, CMD_GET);
  EXPECT_TRUE(bristest::waitFor([&] {
    loop.runner().runOnce(20);
    zl::message now = page.exchangeMessage(get, 10000);
    return now.get(zl::u32_id(903), 0u) == 77 && now.get(zl::u32_id(1007), 0u) == 0x80000000u;
  }, 15000));
  page.unsubscribe({166, 5}, CMD_NOTIFY);
  loop.runner().runOnce(20);
  loop.removeHandler(1);
}

}  // namespace

// The UPS table [54,1] and the USB port list [54,2] of the real program,
// driven with zcon: names, ports, refusals and the store.
#include "services/ups/tests/ups_env.h"

namespace {

using upstest::count;

class UpsTable : public ::testing::Test {
 protected:
  void SetUp() override { env.startUps(); }
  std::string z(std::vector<std::string> a) { return env.zcon(a); }
  upstest::Env env;
};

TEST_F(UpsTable, NamesAndRefusals) {
  // Without a name: "ups" and a program-wide number; no port: disabled.
  EXPECT_EQ(z({"54,1", "add"}).find("error"), std::string::npos);
  EXPECT_EQ(z({"54,1", "add"}).find("error"), std::string::npos);
  std::string all = z({"54,1", "getall"});
  EXPECT_NE(all.find("\"ups1\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"ups2\""), std::string::npos) << all;
  EXPECT_EQ(count(all, "STD_DISABLED bool = true"), 2u) << all;

  struct Case {
    std::vector<std::string> request;
    const char* error;
  } cases[] = {
      {{"54,1", "add", "str:2=ups1"}, "There already exists an ups with name ups1"},
      {{"54,1", "setobj", "STD_ID=1", "str:2=ups2"}, "There already exists an ups with name ups2"},
      {{"54,1", "setobj", "STD_ID=1", "str:2="}, "Ups name cannot be empty!"},
      {{"54,1", "setobj", "STD_ID=1", "STD_DISABLED=false"}, "No port specified"},
      {{"54,1", "1"}, "Unknown UPS"},
      {{"54,1", "2", "STD_ID=9"}, "Unable to find UPS with id: 9"},
      {{"54,1", "3", "STD_ID=1"}, "Ups is disabled"},
      {{"54,2", "add", "STD_NAME=x"}, "ERR_NOTIMP"},
  };
  for (const Case& c : cases) {
    std::string out = z(c.request);
    EXPECT_NE(out.find(c.error), std::string::npos) << c.error << "\n" << out;
  }
  // A serial UPS whose port cannot be had (no serial-port manager): the add
  // is refused with the manager's error, and the name stays free.
  std::string out = z({"54,1", "add", "str:2=line", "u32:26=3"});
  EXPECT_NE(out.find("ERR_NOPATH"), std::string::npos) << out;
  EXPECT_EQ(count(z({"54,1", "getall"}), "STD_ID u32"), 2u);
  // A set that changes only the offline time is accepted as it is.
  EXPECT_EQ(z({"54,1", "setobj", "STD_ID=1", "u32:19=300"}).find("error"), std::string::npos);

  // The store keeps the UPSes over a restart.
  env.stopUps();
  env.startUps();
  all = z({"54,1", "getall"});
  EXPECT_NE(all.find("\"ups1\""), std::string::npos) << all;
  EXPECT_NE(all.find("0x13 u32 = 300"), std::string::npos) << all;
}

TEST_F(UpsTable, UsbListRescansOnlyOnTheNoticeOfService6) {
  env.startFake(6, "{\"tables\": [{\"handler\": 1}]}\n");
  zl::message notice;
  notice.set(SYS_TO, vector<uint32_t>{54, 2});
  notice.set(SYS_CMD, uint32_t(CMD_NOTIFY));
  zl::message send;
  send.set(zl::message_id(2), notice);
  // A notice from one of [6]'s handlers, or from any other sender, is
  // answered but does not rescan.
  zl::message fromTable = send;
  fromTable.set(zl::u32_id(1), 1u);
  EXPECT_FALSE(zl::isError(env.cmd({6}, faketable::CMD_FT_SEND, fromTable)));
  EXPECT_FALSE(zl::isError(env.cmd({54, 2}, CMD_NOTIFY)));
  EXPECT_EQ(count(env.upsLog(), "monitorUsbChanges()"), 0u) << env.upsLog();
  // From [6] itself.
  EXPECT_FALSE(zl::isError(env.cmd({6}, faketable::CMD_FT_SEND, send)));
  EXPECT_TRUE(upstest::waitFor([&] { return count(env.upsLog(), "UsbPortMan: now: 0 ups, had: 0") == 1; }))
      << env.upsLog();
}

}  // namespace

// Authentication between own client and own server: EC-SRP through the
// user service (faketable with the qorvel_users hook) with the right and a
// wrong password and an unknown user, and the client's refusal of a server
// that offers no authentication while it holds a password. No password
// ever reaches a log.
#include "services/qorvel/tests/qorvel_env.h"

using namespace qvtest;

namespace {

struct AuthCase {
  const char* name;
  bool serverAuth;
  const char* user;
  const char* password;
  unsigned status;  // the client's test status
};

class QorvelAuth : public QorvelEnv, public ::testing::WithParamInterface<AuthCase> {
 protected:
  void startUsers() {
    std::string users = server_->root() + "/users";
    std::string state = server_->root() + "/srp-state";
    mkdir(state.c_str(), 0700);
    spit(users, "admin Very$ecret-42\nguest \n");
    std::string fixture = R"({"service": 13, "tables": [{"handler": 4}], "rules": [{"name": "srp", "path": [13, 4], "exec": [")" +
                          bin("qorvel_users") + "\", \"" + users + "\", \"" + state + "\"]}]}";
    ASSERT_TRUE(server_->fake(0, 13, fixture));
  }
};

TEST_P(QorvelAuth, Outcome) {
  const AuthCase c = GetParam();
  startUsers();
  startBoth(c.serverAuth);
  std::vector<std::string> f = {"u32:31=1", "u32:32=256", "u32:45=1", std::string("str:33=") + c.user};
  if (*c.password) f.push_back(std::string("str:34=") + c.password);
  unsigned id = startTest(f);
  ASSERT_NE(id, 0u);
  Reply r;
  waitUntil([&] {
    r = result(id);
    return r.num("u32:0x14") != 0 && (r.num("u32:0x14") != 5 || r.num("u32:0x40") >= 2);
  });
  EXPECT_EQ(r.num("u32:0x14"), c.status) << r.json << slurp(client_->log()) << slurp(server_->log());
  if (c.status == 5) {
    // The server reports the user it authenticated.
    Reply all = server_->zcon({"29,1", "getall"});
    if (c.serverAuth) {
      EXPECT_NE(all.json.find(std::string("\"str:0x21\":\"") + c.user + "\""), std::string::npos) << all.json;
    }
  } else {
    EXPECT_TRUE(r.has("bool:STD_FINAL")) << r.json;
    // The server keeps no connection of a refused client.
    EXPECT_TRUE(waitUntil([&] { return server_->zcon({"29,1", "getall"}).json.find("STD_ID") == std::string::npos; }));
  }
  client_->zcon({"29", "3", "u32:STD_ID=" + std::to_string(id)});
  if (*c.password) {
    for (const std::string& log : {client_->log(), server_->log(), server_->root() + "/faketable13.log"})
      EXPECT_EQ(slurp(log).find(c.password), std::string::npos) << log;
    EXPECT_EQ(r.json.find(c.password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QorvelAuth,
                         ::testing::Values(AuthCase{"RightPassword", true, "admin", "Very$ecret-42", 5},
                                           AuthCase{"WrongPassword", true, "admin", "Very$ecret-43", 7},
                                           AuthCase{"UnknownUser", true, "nobody", "Very$ecret-42", 7},
                                           AuthCase{"EmptyPasswordUser", true, "guest", "", 5},
                                           AuthCase{"DowngradeRefused", false, "admin", "Very$ecret-42", 7},
                                           AuthCase{"NoPasswordNoAuth", false, "admin", "", 5}),
                         [](const ::testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.name); });

}  // namespace

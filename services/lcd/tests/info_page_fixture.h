// The fixture of the two information screens' tests (the interface
// information screen and the wireless information page): netstub serves
// the given interface records, faketable the wireless service's security
// profile (id 20, WPA and WPA2 keys), and frames are compared with the
// independent renderer (golden/render.py) in the given mode.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "services/lcd/tests/lcd_env.h"

namespace lcdtest {

class InfoPageFixture : public ::testing::Test {
 protected:
  // `interfaces`: netstub's fixture records; `mode`: render.py's screen;
  // `diffPrefix`: the start of a failure's diff picture name; `links`: how
  // many "Traffic: add id: " lines start() waits for.
  InfoPageFixture(std::string interfaces, std::string mode, std::string diffPrefix, size_t links)
      : interfaces_(std::move(interfaces)), mode_(std::move(mode)), diffPrefix_(std::move(diffPrefix)),
        links_(links) {}

  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    int rc = 0;
    run(python() + " -c 'import PIL' 2>/dev/null", &rc);
    if (rc != 0) GTEST_SKIP() << "no python3-pil";
    ASSERT_TRUE(ns.start());
    std::string fixture = env.root() + "/net.json";
    writeText(fixture, interfaces_);
    ASSERT_TRUE(net.start({netns::findProgram("nsenter"), "-t", std::to_string(ns.holder()), "-n", bin("netstub"),
                           "--fixture", fixture},
                          env.root() + "/netstub.out", env.env(), false));
    std::string profiles = env.root() + "/wireless.json";
    writeText(profiles,
              "{\"service\": 88, \"tables\": [{\"handler\": 14, \"objects\": ["
              "{\"id\": 20, \"u32:3\": 3, \"u32:20\": 3, \"str:4\": \"wpa-secret-1\", "
              "\"str:21\": \"wpa2-secret-2\"}]}]}");
    ASSERT_TRUE(wifi.start({bin("faketable"), "--fixture", profiles}, env.root() + "/wifi.out", env.env(), false));
    ASSERT_TRUE(waitFor([&] {
      return access(env.path("/ram/zlbus/20").c_str(), F_OK) == 0 &&
             access(env.path("/ram/zlbus/88").c_str(), F_OK) == 0;
    }, 15000));
  }
  void TearDown() override {
    env.stopAll();
    net.stop();
    wifi.stop();
  }

  bool start(const std::string& config) {
    PanelOptions o;
    o.netns = ns.holder();
    o.config = config;
    return env.start(o) && env.waitLog("Traffic: add id: ", 15000, links_);
  }

  // The expected frame with these rows; empty on failure.
  std::string expected(const std::string& rows, const std::string& name) {
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string raw = env.root() + "/want-" + name + ".raw";
    int rc = 0;
    std::string out = run(python() + " '" + dir + "/tests/golden/render.py' '" + dir + "/fonts/font_tables.cpp' " +
                              mode_ + " '" + raw + "' '" + env.root() + "/want-" + name + ".png' " + rows + " 2>&1",
                          &rc);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? readText(raw) : std::string();
  }

  // Waits for the shown frame to be `want`; on failure writes a diff picture.
  void expectShown(const std::string& want, const std::string& name) {
    ASSERT_EQ(want.size(), 61440u);
    if (waitFor([&] { return env.latestRaw() == want; }, 15000)) return;
    std::string dir = std::string(OMB_SOURCE_DIR) + "/services/lcd";
    std::string got = env.root() + "/got-" + name + ".raw";
    writeText(got, env.latestRaw());
    std::string diffPng = std::string(OMB_BUILD_DIR) + "/" + diffPrefix_ + name + "-diff.png";
    std::string n = run(python() + " '" + dir + "/tests/golden/diff.py' '" + env.root() + "/want-" + name +
                        ".raw' '" + got + "' '" + diffPng + "' 2>&1");
    ADD_FAILURE() << name << ": " << n << " pixels differ; see " << diffPng;
  }

  netns::Namespace ns;
  PanelEnv env;
  Child net, wifi;

 private:
  std::string interfaces_, mode_, diffPrefix_;
  size_t links_;
};

}  // namespace lcdtest

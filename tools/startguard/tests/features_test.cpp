// The device-feature rules and the modem SIM-slot description.
#include <gtest/gtest.h>

#include "tools/startguard/build_data.h"
#include "tools/startguard/features.h"
#include "tools/startguard/tests/guard_env.h"

namespace {

using sgt::Root;

// Calls the parser directly, with no root tree. Many rows change one part of a qualifying text
// such as "2,a/b,platform", so a failing row points at the check concerned.
TEST(Features, SimSlotDescriptions) {
  struct Case {
    const char* text;
    bool want;
  };
  // Some finer points: "2,a/,platform" passes because only the first slot piece must be non-empty,
  // "x,a/b,usb/2" passes because the first field is not looked at, and ";2,a/b,platform" fails
  // because nothing stands before the semicolon.
  const Case cases[] = {
      {"", false},
      {"2,a/b,platform", true},
      {"2,a/b,platform/x/y", true},
      {"2,a/b,usb/1-1", true},
      {"2,a/b,usb", false},
      {"2,a/b,pci/1", false},
      {"2,/b,platform", false},
      {"2,a,platform", false},
      {"2,a/b/c,platform", false},
      {"2,a/,platform", true},
      {"2,a/b", false},
      {"2,a/b,platform,x", false},
      {"2,a/b,platform;junk,more,fields,here", true},
      {"x,a/b,usb/2", true},
      {";2,a/b,platform", false},
      {",,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sg::simSlotsQualify(c.text), c.want) << c.text;
}

// Starts from plain inputs without calling read(), so the machine running the test has no say in
// the result: board "0", one CPU, no hardware bits, no hypervisor and empty strings elsewhere.
struct Inputs {
  sg::FeatureInputs in;
  Inputs() {
    in.board = "0";
    in.cpus = 1;
  }
};

// Checks decide on its own with inputs set by hand. The root tree supplies the feature table and
// the package list that packageRule and rule 6 look up.
TEST(Features, EveryRule) {
  Root r;
  // Package features: 18 and 21 stand for packages, 6 names its own.
  r.put("/zelu/etc/features", "6 1 wlan\n18 1 wifi\n21 1 lora\n30 1 ups\n31 0 ups\n");
  r.put("/zelu/etc/packages", "ups\n");
  struct Case {
    const char* what;
    unsigned id;
    // A plain function pointer, so the lambdas in the rows must not capture anything; they change
    // the inputs they are given.
    void (*setup)(sg::FeatureInputs&);
    const char* packages;  // installed packages
    bool want;
  };
  auto none = [](sg::FeatureInputs&) {};
  // Rule 30 needs a record with flag 1 and its package: "30 1 ups" passes with ups installed, "31
  // 0 ups" fails all the same, and 32 has no record. Rule 40 wants the first name of list B and a
  // bit of 0x10008, so tern-4 with bit 16 passes and tern-8 does not. Rule 55 with heron-x86 as
  // the boot environment's board passes only once wifi brings in feature 18.
  const Case cases[] = {
      {"0 always", 0, none, "", true},
      {"6 without 18 or its package", 6, none, "", false},
      {"6 by its package", 6, none, "wlan", true},
      {"6 by feature 18", 6, none, "wifi", true},
      {"30 by package", 30, none, "ups", true},
      {"30 without package", 30, none, "", false},
      {"31 package flag clear", 31, none, "ups", false},
      {"32 no record", 32, none, "ups", false},
      {"33 mpc85xx", 33, [](sg::FeatureInputs& i) { i.board = "mpc85xx"; }, "", true},
      {"33 other", 33, [](sg::FeatureInputs& i) { i.board = "MPC85XX"; }, "", false},
      {"34 never", 34, [](sg::FeatureInputs& i) { i.hwOptions = ~0u; }, "", false},
      {"42 never", 42, [](sg::FeatureInputs& i) { i.hwOptions = ~0u; }, "", false},
      {"53 never", 53, none, "", false},
      {"35 bare metal", 35, [](sg::FeatureInputs& i) { i.hypervisor = false; }, "", true},
      {"35 hypervisor", 35, [](sg::FeatureInputs& i) { i.hypervisor = true; }, "", false},
      {"35 qemu board", 35, [](sg::FeatureInputs& i) { i.envBoard = "x-qemu-64"; }, "", false},
      {"36 one cpu", 36, none, "", false},
      {"36 two cpus", 36, [](sg::FeatureInputs& i) { i.cpus = 2; }, "", true},
      {"37 bit 15", 37, [](sg::FeatureInputs& i) { i.hwOptions = 1u << 15; }, "", true},
      {"38 bit 16", 38, [](sg::FeatureInputs& i) { i.hwOptions = 1u << 16; }, "", true},
      {"38 bit 3", 38, [](sg::FeatureInputs& i) { i.hwOptions = 8; }, "", true},
      {"39 bit 16 only", 39, [](sg::FeatureInputs& i) { i.hwOptions = 1u << 16; }, "", false},
      {"40 first of B with 38", 40, [](sg::FeatureInputs& i) { i.board = "tern-4"; i.hwOptions = 1u << 16; }, "", true},
      {"40 second of B", 40, [](sg::FeatureInputs& i) { i.board = "tern-8"; i.hwOptions = 1u << 16; }, "", false},
      {"41 by 40", 41, [](sg::FeatureInputs& i) { i.board = "tern-4"; i.hwOptions = 1u << 16; }, "", true},
      {"41 by 39", 41, [](sg::FeatureInputs& i) { i.hwOptions = 8; }, "", true},
      {"45 absent in this build", 45, [](sg::FeatureInputs& i) { i.board = "tern-4"; }, "", false},
      {"46 is not 45", 46, none, "", true},
      {"47 slots", 47, [](sg::FeatureInputs& i) { i.simSlots = "2,a/b,platform"; }, "", true},
      {"48 list D", 48, [](sg::FeatureInputs& i) { i.board = "lark-ant-3"; }, "", true},
      {"48 switch 0", 48, [](sg::FeatureInputs& i) { i.board = "lark-ant-3"; i.antennaSwitch = "0"; }, "", false},
      {"49 switch 2", 49, [](sg::FeatureInputs& i) { i.board = "lark-ant-1"; i.antennaSwitch = "2"; }, "", false},
      {"49 switch 1", 49, [](sg::FeatureInputs& i) { i.board = "lark-ant-1"; i.antennaSwitch = "1"; }, "", true},
      {"50 list E", 50, [](sg::FeatureInputs& i) { i.board = "wren-5g-2"; }, "", true},
      {"51 name F", 51, [](sg::FeatureInputs& i) { i.board = "osprey"; }, "", true},
      {"51 bit 10", 51, [](sg::FeatureInputs& i) { i.hwOptions = 1u << 10; }, "", true},
      {"51 by 18", 51, none, "wifi", true},
      {"51 none", 51, none, "", false},
      {"52 outside A B C", 52, [](sg::FeatureInputs& i) { i.board = "lark-ant-1"; }, "", true},
      {"52 in C", 52, [](sg::FeatureInputs& i) { i.board = "kite-7"; }, "", false},
      {"55 bit 29", 55, [](sg::FeatureInputs& i) { i.hwOptions = 1u << 29; }, "", true},
      {"55 list G", 55, [](sg::FeatureInputs& i) { i.deviceBoard = "heron-m"; }, "", true},
      {"55 list G on the env board name", 55, [](sg::FeatureInputs& i) { i.board = "heron-m"; }, "", false},
      {"55 name H without 18", 55, [](sg::FeatureInputs& i) { i.deviceBoard = "heron-l"; i.envBoard = "heron-x86"; }, "", false},
      {"55 name H with 18", 55, [](sg::FeatureInputs& i) { i.deviceBoard = "heron-l"; i.envBoard = "heron-x86"; }, "wifi", true},
      {"56 name I", 56, [](sg::FeatureInputs& i) { i.board = "ibis"; }, "", true},
      {"57 list J", 57, [](sg::FeatureInputs& i) { i.board = "swift-6"; }, "", true},
      {"57 by 18", 57, none, "wifi", true},
      {"58 list K", 58, [](sg::FeatureInputs& i) { i.board = "rook-2"; }, "", true},
      {"59 name L", 59, [](sg::FeatureInputs& i) { i.board = "loon"; }, "", true},
      {"60 name M", 60, [](sg::FeatureInputs& i) { i.board = "merlin"; }, "", true},
      {"60 case matters", 60, [](sg::FeatureInputs& i) { i.board = "Merlin"; }, "", false},
      {"61 not in B", 61, [](sg::FeatureInputs& i) { i.board = "kite-1"; }, "", true},
      {"61 in B", 61, [](sg::FeatureInputs& i) { i.board = "tern-16"; }, "", false},
      {"62 in B", 62, [](sg::FeatureInputs& i) { i.board = "tern-16"; }, "", true},
      {"63 in A", 63, [](sg::FeatureInputs& i) { i.board = "vx-a200"; }, "", true},
      {"63 elsewhere", 63, none, "", false},
      {"64 by 21", 64, none, "lora", true},
      {"64 without 21", 64, none, "wifi", false},
      {"67 by 18", 67, none, "wifi", true},
  };
  for (const Case& c : cases) {
    // The rules ask for packages while deciding, so the list has to be in place before decide is
    // called.
    r.put("/zelu/etc/packages", c.packages);
    // New inputs for each row keep one row's changes from the next. They are declared before
    // rules, which refers to them.
    Inputs i;
    c.setup(i.in);
    sg::FeatureRules rules(i.in);
    EXPECT_EQ(rules.decide(c.id), c.want) << c.what;
  }
  // 52 and 63 are each other's negation; the "never" features stay off.
  const char* boards[] = {"0", "vx-a100", "tern-12", "kite-4", "lark-ant-1", "merlin"};
  for (const char* b : boards) {
    Inputs i;
    i.in.board = b;
    // With every hardware bit set, the never-on features must still be off; 52 and 63 do not read
    // the bits.
    i.in.hwOptions = ~0u;
    sg::FeatureRules rules(i.in);
    EXPECT_NE(rules.decide(52), rules.decide(63)) << b;
    for (unsigned id : {34u, 42u, 43u, 44u, 53u, 54u}) EXPECT_FALSE(rules.decide(id)) << b << " " << id;
  }
}

// Runs the guard as a whole and checks the resulting value, so reading the inputs, walking the
// table and filling the bitmap are covered together.
TEST(Features, BitmapFromBothPassesAndTheProbe) {
  struct Case {
    const char* what;
    const char* env;
    const char* bootenv;
    bool want35;
  };
  // Feature 35 needs both no hypervisor and a boot environment board without "qemu" in it; the
  // third row fails on the board alone.
  const Case cases[] = {
      {"probe says bare metal", "ZL_CPUID_HYPERVISOR=0", "board_name=tern-4\n", true},
      {"probe says hypervisor", "ZL_CPUID_HYPERVISOR=1", "board_name=tern-4\n", false},
      {"qemu board", "ZL_CPUID_HYPERVISOR=0", "board=qemu-x86\nboard_name=tern-4\n", false},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one case's files from the next.
    Root r;
    r.put("/zelu/etc/features", "0 0 system\n6 1 wlan\n18 1 wifi\n35 0 bare\n40 0\n38 0\n52 0\n62 0\n63 0\n46 0\n");
    r.put("/zelu/etc/packages", "wifi\n");
    r.put("/zelu/etc/hwoptions", "0x10000\n");
    r.put("/zelu/etc/bootenv", c.bootenv);
    ASSERT_EQ(r.run(c.env), 0) << c.what;
    zl::OMXMode v = r.value();
    EXPECT_EQ(v.hasFeature(35), c.want35) << c.what;
    // 6 follows from 18 through wifi, 38 from bit 16 in 0x10000, 40 from tern-4 together with 38,
    // and 62 and 63 from tern-4 being in list B.
    for (unsigned id : {0u, 6u, 18u, 38u, 40u, 46u, 62u, 63u}) EXPECT_TRUE(v.hasFeature(id)) << c.what << " " << id;
    // 52 has a record, but its rule says no for list B. 36 and 1 have no record, so they stay off
    // whatever the number of CPUs.
    for (unsigned id : {52u, 36u, 1u}) EXPECT_FALSE(v.hasFeature(id)) << c.what << " " << id;
  }
}

}  // namespace

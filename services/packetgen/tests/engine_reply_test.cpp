// The statistics poll uses a MORVANE_IOCTL_GET answer only when it is the
// asked port's: an engine that answers with another port_id leaves the
// statistics tables empty, the same engine answering rightly fills them.
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "morvane_ioctl.h"
#include <fcntl.h>

#include "platform/kstub/device.h"
#include "platform/kstub/device_standin.h"
#include "services/packetgen/tests/pgen_env.h"

using namespace pgtest;

namespace {

// An engine that accepts every record and reports one frame sent per
// interval, under the port id it is told to use.
class OddEngine : public kstub::DeviceStandIn {
 public:
  std::atomic<int> portShift{0};
  unsigned generation = 0;

 protected:
  int ioctlDevice(Opening&, unsigned long req, unsigned long, bool buffer, vector<unsigned char>& b) override {
    if (!buffer) return -EINVAL;
    if (req == MORVANE_IOCTL_CONFIG && b.size() >= sizeof(morvane_config_parameters)) {
      morvane_config_parameters* c = reinterpret_cast<morvane_config_parameters*>(b.data());
      c->clock_rate = 1000000000u;
      c->buckets = 64;
    }
    if (req == MORVANE_IOCTL_GET && b.size() >= sizeof(morvane_port_stats)) {
      morvane_port_stats* s = reinterpret_cast<morvane_port_stats*>(b.data());
      s->port_id += unsigned(portShift.load());
      s->generation = ++generation;
      for (morvane_stream_stats& st : s->streams) st.latency_min = 0xffffffffu;
      s->streams[0].tx_packets = 1;
      s->streams[0].tx_bytes = 100;
    }
    return 0;
  }
  ssize_t writeDevice(Opening&, const unsigned char*, size_t) override { return -EINVAL; }
};

void* serve(void* e) {
  static_cast<OddEngine*>(e)->run();
  return nullptr;
}

TEST(EngineReply, GetAnswerForAnotherPortIsNotUsed) {
  Env env;
  if (!env.setUp(false)) GTEST_SKIP() << "needs root and network namespaces";
  OddEngine engine;
  engine.portShift = 1;
  ASSERT_TRUE(engine.listen((env.root + "/dev/morvane").c_str()));
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, serve, &engine), 0);
  env.startGenerator();
  unsigned port = env.port(env.va);
  ASSERT_TRUE(env.portValid(port));
  unsigned tmpl = env.addId(6, env.udpTemplate(port));
  zl::message req;
  req.set(zl::u32_array_id(17), vector<uint32_t>{tmpl});
  req.set(zl::u32_array_id(13), vector<uint32_t>{100});
  req.set(zl::u32_array_id(14), vector<uint32_t>{100});
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u) << env.log();
  ASSERT_TRUE(waitFor([&] { return env.log().find("answered for") != std::string::npos; }, 20000)) << env.log();
  for (const zl::message& r : env.all(3))
    EXPECT_EQ(r.get(zl::u64_id(108), 0), 0u) << "counters of another port were taken";
  env.command(1, 2);

  // The same engine answering for the asked port fills the tables.
  engine.portShift = 0;
  ASSERT_EQ(env.command(1, 1, req).get(STD_ID, 0u), 1u) << env.log();
  EXPECT_TRUE(waitFor([&] { return env.get(4, 0xffff0000u).get(zl::u64_id(108), 0) >= 2; }, 20000));
  env.command(1, 2);
  env.stopGenerator();
  engine.stop();
  // Wake the stand-in's wait so that it sees the stop.
  kstub::Device poke;
  poke.open((env.root + "/dev/morvane").c_str(), O_RDWR);
  poke.close();
  pthread_join(t, nullptr);
}

}  // namespace

// The real vorlink between TCP clients and a pty port of the real portman:
// raw bytes unchanged, Telnet with IAC doubling and refused options,
// RFC 2217 through pyserial, the allowed range, two entries on one channel
// and the log file.
#include <sys/stat.h>

#include "services/vorlink/tests/vorlink_env.h"

namespace {

using vltest::closedByPeer;
using vltest::connectTo;
using vltest::readSome;
using vltest::writeAll;

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  return s;
}

std::string doubled(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == char(255)) out += c;
  }
  return out;
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start()) << env.why;
    farFd = open(env.far("ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(farFd, 0);
  }
  void TearDown() override {
    if (farFd >= 0) close(farFd);
  }
  vltest::Env env;
  int farFd = -1;
};

TEST_F(Forward, RawModePassesEveryByteUnchangedBothWays) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  std::string data = allBytes() + allBytes();
  ASSERT_TRUE(writeAll(c, data));
  EXPECT_EQ(readSome(farFd, data.size()), data);
  ASSERT_TRUE(writeAll(farFd, data));
  EXPECT_EQ(readSome(c, data.size()), data);
  std::string obj = env.zcon({"168,1", "getobj", "u32:STD_ID=" + std::to_string(id)});
  EXPECT_EQ(vltest::field(obj, "0x8 bool"), "true") << obj;
  EXPECT_EQ(vltest::field(obj, "0xa ip"), "127.0.0.1") << obj;
  EXPECT_NE(env.vlog().find("connection to serial remote-access 0.0.0.0:" + std::to_string(port) + " from 127.0.0.1:"),
            std::string::npos);
  close(c);
  // The channel is acquired by the forwarder.
  EXPECT_EQ(vltest::field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"remote-access\"");
}

TEST_F(Forward, TelnetDoublesIacAndRefusesOtherOptionsWithoutStartingAny) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  // The server says nothing by itself.
  EXPECT_EQ(readSome(c, 1, 500), "");
  // DO ECHO, WILL SGA, DO 44, WILL 44 (as a client sends them).
  ASSERT_TRUE(writeAll(c, std::string("\xff\xfd\x01\xff\xfb\x03\xff\xfd\x2c\xff\xfb\x2c", 12)));
  EXPECT_EQ(readSome(c, 12), std::string("\xff\xfc\x01\xff\xfe\x03\xff\xfb\x2c\xff\xfd\x2c", 12));
  // Repeating an agreed option gets no answer (no loops).
  ASSERT_TRUE(writeAll(c, std::string("\xff\xfb\x2c", 3)));
  // Data: IAC IAC from the client is one 255; 255 from the line doubled.
  std::string data = allBytes();
  ASSERT_TRUE(writeAll(c, doubled(data)));
  EXPECT_EQ(readSome(farFd, data.size()), data);
  ASSERT_TRUE(writeAll(farFd, data));
  std::string got = readSome(c, doubled(data).size());
  // Modem-state notices may come in between; they start with IAC SB.
  size_t at = got.find(data.substr(0, 100));
  EXPECT_NE(at, std::string::npos);
  EXPECT_NE(got.find(doubled(data).substr(200)), std::string::npos);
  close(c);
}

TEST_F(Forward, SubNegotiationsAnsweredPerTable) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  // Stop modem-state notices first: mask 0x0f answers 0.
  auto sb = [](std::string body) { return std::string("\xff\xfa\x2c", 3) + body + std::string("\xff\xf0", 2); };
  struct Row {
    const char* what;
    std::string send, answer;  // answer "" = none
  };
  const std::vector<Row> rows = {
      {"mask 0x0f", sb(std::string("\x0b\x0f", 2)), sb(std::string("\x6f\x00", 2))},
      {"baud 9600", sb(std::string("\x01\x00\x00\x25\x80", 5)), sb(std::string("\x65\x00\x00\x25\x80", 5))},
      {"baud 0 reads", sb(std::string("\x01\x00\x00\x00\x00", 5)), sb(std::string("\x65\x00\x00\x25\x80", 5))},
      {"baud 9601 rounds up", sb(std::string("\x01\x00\x00\x25\x81", 5)), sb(std::string("\x65\x00\x00\x4b\x00", 5))},
      {"baud wrong length", sb(std::string("\x01\x00\x25\x80", 4)), ""},
      {"size 8", sb(std::string("\x02\x08", 2)), sb(std::string("\x66\x08", 2))},
      {"size wrong length", sb(std::string("\x02\x08\x08", 3)), ""},
      {"stop 2", sb(std::string("\x04\x02", 2)), sb(std::string("\x68\x02", 2))},
      {"stop 1.5 answers 2", sb(std::string("\x04\x03", 2)), sb(std::string("\x68\x02", 2))},
      {"stop 1", sb(std::string("\x04\x01", 2)), sb(std::string("\x68\x01", 2))},
      {"parity none", sb(std::string("\x03\x01", 2)), sb(std::string("\x67\x01", 2))},
      {"flow rts/cts", sb(std::string("\x05\x03", 2)), sb(std::string("\x69\x03", 2))},
      {"flow read 13", sb(std::string("\x05\x0d", 2)), sb(std::string("\x69\x10", 2))},
      {"flow none", sb(std::string("\x05\x01", 2)), sb(std::string("\x69\x01", 2))},
      {"break 5 changes nothing", sb(std::string("\x05\x05", 2)), sb(std::string("\x69\x04", 2))},
      {"control 20 echoed", sb(std::string("\x05\x14", 2)), sb(std::string("\x69\x14", 2))},
      {"linestate mask", sb(std::string("\x0a\xff\xff", 3)), sb(std::string("\x6e\x00", 2))},
      {"suspend echoed", sb(std::string("\x08\x07", 2)), sb(std::string("\x6c\x07", 2))},
      {"purge both", sb(std::string("\x0c\x03", 2)), sb(std::string("\x70\x03", 2))},
      {"purge 7 answers 3", sb(std::string("\x0c\x07", 2)), sb(std::string("\x70\x03", 2))},
      {"sub-command 13 ignored", sb(std::string("\x0d\x01", 2)), ""},
      {"signature text echoed", sb(std::string("\x00", 1) + "hello"), sb(std::string("\x64", 1) + "hello")},
      {"signature request", sb(std::string("\x00", 1)), sb(std::string("\x64", 1) + "ttyS0")},
      {"255 in a value is doubled", sb(std::string("\x00\xff\xff", 3)), sb(std::string("\x64\xff\xff", 3))},
      {"other option ignored", std::string("\xff\xfa\x18\x01\xff\xf0", 6), ""},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(writeAll(c, r.send));
    std::string got = readSome(c, r.answer.empty() ? 1 : r.answer.size(), r.answer.empty() ? 300 : 5000);
    EXPECT_EQ(vltest::toHex(got), vltest::toHex(r.answer)) << r.what;
  }
  // The line changes are logged with the client's address.
  EXPECT_NE(env.vlog().find("port ttyS0: speed 9600 by 127.0.0.1:"), std::string::npos) << env.vlog();
  EXPECT_NE(env.vlog().find("port ttyS0: purge 3 by 127.0.0.1:"), std::string::npos);
  EXPECT_NE(env.stty("ttyS0").find("crtscts"), std::string::npos);
  close(c);
}

TEST_F(Forward, ModemStateNoticesFollowTheMaskAndTheLines) {
  auto lines = [&](unsigned v) {
    std::string tmp = env.stateFile("ttyS0") + ".tmp";
    pmtest::writeText(tmp, "lines " + std::to_string(v) + "\n");
    ASSERT_EQ(rename(tmp.c_str(), env.stateFile("ttyS0").c_str()), 0);
  };
  auto sb = [](std::string body) { return std::string("\xff\xfa\x2c", 3) + body + std::string("\xff\xf0", 2); };
  lines(0x040 | 0x100);  // carrier and DSR
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  // Enabling the option runs the check at once: CD 0x80 and DSR 0x20.
  ASSERT_TRUE(writeAll(c, std::string("\xff\xfb\x2c", 3)));
  EXPECT_EQ(vltest::toHex(readSome(c, 10)),
            vltest::toHex(std::string("\xff\xfd\x2c", 3) + sb(std::string("\x6b\xa0", 2))));
  // Mask 0x0f answers 0 and stops the checks: a carrier drop goes unsaid.
  ASSERT_TRUE(writeAll(c, sb(std::string("\x0b\x0f", 2))));
  EXPECT_EQ(vltest::toHex(readSome(c, 7)), vltest::toHex(sb(std::string("\x6f\x00", 2))));
  lines(0x100);
  EXPECT_EQ(readSome(c, 1, 2500), "");
  // Mask 0x80 starts them again: the drop is told (0), then the rise (0x80).
  ASSERT_TRUE(writeAll(c, sb(std::string("\x0b\x80", 2))));
  EXPECT_EQ(vltest::toHex(readSome(c, 14)),
            vltest::toHex(sb(std::string("\x6f\x80", 2)) + sb(std::string("\x6b\x00", 2))));
  lines(0x040 | 0x100);
  EXPECT_EQ(vltest::toHex(readSome(c, 7)), vltest::toHex(sb(std::string("\x6b\x80", 2))));
  // DSR alone changing is outside the mask: nothing.
  lines(0x040);
  EXPECT_EQ(readSome(c, 1, 2500), "");
  close(c);
}

TEST_F(Forward, OverlongSubNegotiationIsDroppedAndTheStreamGoesOn) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  std::string big = std::string("\xff\xfa\x2c\x00", 4) + std::string(300, 'x') + std::string("\xff\xf0", 2);
  // Sent in pieces: the parser keeps its place across reads.
  for (size_t i = 0; i < big.size(); i += 7) {
    ASSERT_TRUE(writeAll(c, big.substr(i, 7)));
    usleep(1000);
  }
  ASSERT_TRUE(writeAll(c, "after"));
  EXPECT_EQ(readSome(farFd, 5), "after");
  EXPECT_EQ(readSome(c, 1, 300), "");
  close(c);
}

TEST_F(Forward, PyserialRfc2217ClientWorksThrough) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  std::string out = env.root + "/py.out";
  pid_t pid = pmtest::spawn({"/usr/bin/python3", std::string(OMB_SOURCE_DIR) + "/services/vorlink/tests/peers/rfc2217_client.py",
                             "rfc2217://127.0.0.1:" + std::to_string(port), env.far("ttyS0"), env.stateFile("ttyS0")},
                            {}, out, false);
  int rc = pmtest::waitExit(pid, 120000);
  EXPECT_EQ(rc, 0) << pmtest::readText(out) << env.vlog();
  EXPECT_NE(env.vlog().find("DTR on by 127.0.0.1:"), std::string::npos);
}

// What pyserial's rfc2217:// client sends on open, recorded by a relay
// between it and the forwarder; each request is answered as RFC 2217 has it
// (the relay script checks the answers).
TEST_F(Forward, PyserialOpenRequestsAreEachAnsweredAsRfc2217Says) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1"}, &id, &port)) << env.why;
  std::string out = env.root + "/trace.out", trace = env.root + "/trace.txt";
  pid_t pid = pmtest::spawn({"/usr/bin/python3",
                             std::string(OMB_SOURCE_DIR) + "/services/vorlink/tests/peers/rfc2217_open_trace.py",
                             std::to_string(port), trace, "115200"},
                            {}, out, false);
  int rc = pmtest::waitExit(pid, 120000);
  std::string text = pmtest::readText(trace);
  EXPECT_EQ(rc, 0) << pmtest::readText(out) << text;
  // pyserial 3.5's open, in order: ECHO and SGA (refused), the COM port
  // option both ways, the four line settings, no flow control, DTR and RTS
  // up, and both buffers purged.
  const char* sent[] = {
      "C DO 1",  "C WILL 3", "C DO 3", "C DO 44", "C WILL 44",
      "C SB 1 (SET-BAUDRATE) 0001c200", "C SB 2 (SET-DATASIZE) 08", "C SB 3 (SET-PARITY) 01",
      "C SB 4 (SET-STOPSIZE) 01", "C SB 5 (SET-CONTROL) 01", "C SB 5 (SET-CONTROL) 08",
      "C SB 5 (SET-CONTROL) 0b", "C SB 12 (PURGE-DATA) 01", "C SB 12 (PURGE-DATA) 02",
  };
  size_t at = 0;
  for (const char* line : sent) {
    size_t next = text.find(std::string(line) + "\n", at);
    EXPECT_NE(next, std::string::npos) << line << " not sent (in this order)\n" << text;
    if (next != std::string::npos) at = next;
  }
  EXPECT_NE(text.find("S SB 101 (SET-BAUDRATE answer) 0001c200\n"), std::string::npos) << text;
  EXPECT_NE(env.stty("ttyS0").find("speed 115200 baud"), std::string::npos);
}

TEST_F(Forward, ClientOutsideTheRangeIsClosedUnread) {
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0", "ip:3=10.0.0.1", "ip:4=10.0.0.8"}, &id, &port)) << env.why;
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  writeAll(c, "must not reach the line");
  EXPECT_TRUE(closedByPeer(c));
  close(c);
  EXPECT_EQ(readSome(farFd, 1, 300), "");
  EXPECT_NE(env.vlog().find("from forbidden IP address 127.0.0.1:"), std::string::npos);
}

TEST_F(Forward, TwoEntriesOnOneChannelShareItOneClientAtATime) {
  unsigned id1 = 0, p1 = 0, id2 = 0, p2 = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &id1, &p1)) << env.why;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0"}, &id2, &p2)) << env.why;
  int a = connectTo(p1);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(writeAll(a, "one"));
  ASSERT_EQ(readSome(farFd, 3), "one");
  int b = connectTo(p2);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(closedByPeer(b));
  close(b);
  EXPECT_NE(env.vlog().find("cannot open serial port ttyS0:0, remote connection refused"), std::string::npos);
  EXPECT_EQ(vltest::field(env.zcon({"168,1", "getobj", "u32:STD_ID=" + std::to_string(id2)}), "0x9 bool"), "true");
  close(a);
  // Once the first client is gone, the second entry gets the device.
  ASSERT_TRUE(pmtest::waitFor(
      [&] { return vltest::field(env.zcon({"168,1", "getobj", "u32:STD_ID=" + std::to_string(id2)}), "0x9 bool") == ""; },
      5000));
  b = connectTo(p2);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(writeAll(b, "two"));
  EXPECT_EQ(readSome(farFd, 3), "two");
  close(b);
  // Removing both entries releases the channel once.
  env.zcon({"168,1", "remove", "u32:STD_ID=" + std::to_string(id1)});
  EXPECT_EQ(vltest::field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"remote-access\"");
  env.zcon({"168,1", "remove", "u32:STD_ID=" + std::to_string(id2)});
  EXPECT_EQ(vltest::field(env.zcon({"52,1", "getobj", "u32:STD_ID=1"}), "0x2 str"), "\"\"");
}

TEST_F(Forward, LogFileIsAppendedPrivateAndNeverFollowsALink) {
  std::string disk = env.root + "/flash/rw/disk";
  ASSERT_EQ(system(("mkdir -p '" + disk + "'").c_str()), 0);
  pmtest::writeText(disk + "/old.log", "before\n");
  unsigned id = 0, port = 0;
  ASSERT_TRUE(env.addEntry({"u32:1=1", "u32:6=0", "str:13=serial.log"}, &id, &port)) << env.why;
  // The device is open for the log without a client.
  ASSERT_TRUE(writeAll(farFd, "line one\n"));
  ASSERT_TRUE(pmtest::waitFor([&] { return pmtest::readText(disk + "/serial.log") == "line one\n"; }, 5000));
  struct stat st;
  ASSERT_EQ(stat((disk + "/serial.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vltest::field(env.zcon({"168,1", "getobj", "u32:STD_ID=" + std::to_string(id)}), "0xc bool"), "true");
  // A link in place of the file is not followed; a name out of the area is refused.
  ASSERT_EQ(symlink((disk + "/old.log").c_str(), (disk + "/link.log").c_str()), 0);
  env.zcon({"168,1", "setobj", "u32:STD_ID=" + std::to_string(id), "str:13=link.log"});
  ASSERT_TRUE(writeAll(farFd, "line two\n"));
  usleep(300 * 1000);
  EXPECT_EQ(pmtest::readText(disk + "/old.log"), "before\n");
  EXPECT_NE(env.vlog().find("cannot log port ttyS0 to file link.log"), std::string::npos);
  env.zcon({"168,1", "setobj", "u32:STD_ID=" + std::to_string(id), "str:13=../escape.log"});
  EXPECT_NE(env.vlog().find("cannot log port ttyS0 to file ../escape.log"), std::string::npos);
  EXPECT_NE(access((env.root + "/flash/rw/escape.log").c_str(), F_OK), 0);
}

}  // namespace

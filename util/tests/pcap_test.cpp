// Pcap files written here against the analysers (tshark, capinfos), and files
// the usual tools write (tcpdump, editcap, tshark's PDU export, a copy in the
// other byte order) read back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/shell.h"
#include "util/pcap.h"

namespace {

using testsupport::shellOutput;

// The explicit size keeps zero bytes, which a plain C string conversion would stop at.
std::string bytesOf(const vector<unsigned char>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Gives the address in network order, as in_addr holds it. The text must be a valid dotted quad.
uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A DNS query for example.com.
const unsigned char kQuery[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 7,   'e',
                                'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',  0,    0,    1,   0, 1};

// Gives each test a temporary directory of its own, so file names such as bad.pcap cannot clash
// between tests running side by side.
class Pcap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qutil-pcap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { shellOutput("rm -rf '" + dir_ + "'"); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  // Truncates, so the first write into the descriptor meets an empty file. The caller closes it.
  int create(const char* name) { return open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); }
  bool have(const char* tool) { return !netns::findProgram(tool).empty(); }
  // Every record of a file.
  std::vector<PcapPacket> readAll(const std::string& file, PcapReader* keep = nullptr) {
    // A caller that wants to ask about the file's form afterwards (nanoseconds, byte order) passes
    // its own reader as keep; otherwise the reader lives for this call.
    PcapReader local;
    PcapReader& r = keep ? *keep : local;
    r.init(open(file.c_str(), O_RDONLY));
    std::vector<PcapPacket> out;
    for (;;) {
      PcapPacket p = r.getPacket();
      // The end of the file and a damaged record look the same here, so callers compare the number
      // of packets with what they expect.
      if (!p.valid) break;
      out.push_back(std::move(p));
    }
    return out;
  }

  std::string dir_;
};

TEST_F(Pcap, ExportedPdusDecodeInTshark) {
  int fd = create("pdu.pcap");
  ASSERT_GE(fd, 0);
  // The return value counts the payload, 29 bytes, and not the headers and tags written around it.
  EXPECT_EQ(writePcap(fd, "dns", kQuery, sizeof kQuery, Prfx::ip4(ip("10.0.0.1"), 32), Prfx::ip4(ip("10.0.0.2"), 32)),
            int(sizeof kQuery));
  IPAddr6 a6;
  inet_pton(AF_INET6, "2001:db8::5", a6.b);
  // The empty destination prefix leaves its address tag out, which is why tags2 below has one
  // address and tags1 two.
  EXPECT_EQ(writePcap(fd, "dns", kQuery, sizeof kQuery, Prfx::ip6(a6, 128), Prfx()), int(sizeof kQuery));
  close(fd);
  std::string bytes = testsupport::readText(path("pdu.pcap"));
  // One file header, two records: 24 + 2 * 16 + tags + payload.
  unsigned tags1 = 4 + 3 + 8 + 8 + 4, tags2 = 4 + 3 + 20 + 4;
  // A tag is 4 bytes plus its value, unpadded: 7 for "dns", 8 for an IPv4 address, 20 for an IPv6
  // one, and 4 for the end tag. That makes 27 and 31 bytes of tags, and 24 + 32 + 27 + 31 + 58 =
  // 172 in all.
  EXPECT_EQ(bytes.size(), 24 + 32 + tags1 + tags2 + 2 * sizeof kQuery);
  // The nanosecond magic with its highest byte first: the writer uses big-endian order whatever
  // the host's is.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xA1\xB2\x3C\x4D", 4));

  // The byte checks above come first so that they also count on a machine without the tools.
  if (!have("tshark") || !have("capinfos")) GTEST_SKIP() << "tshark not installed";
  std::string info = shellOutput("capinfos -c -t -E '" + path("pdu.pcap") + "' 2>&1");
  EXPECT_NE(info.find("Number of packets:   2"), std::string::npos) << info;
  EXPECT_NE(info.find("nanosecond pcap"), std::string::npos) << info;
  std::string fields = shellOutput("tshark -Q -n -r '" + path("pdu.pcap") +
                                   "' -T fields -e exported_pdu.prot_name -e exported_pdu.ipv4_src "
                                   "-e exported_pdu.ipv4_dst -e exported_pdu.ipv6_src -e dns.qry.name 2>/dev/null");
  // An absent field leaves its column empty, so the second record has two empty IPv4 columns
  // before its IPv6 source.
  EXPECT_EQ(fields, "dns\t10.0.0.1\t10.0.0.2\t\texample.com\ndns\t\t\t2001:db8::5\texample.com\n");
}

TEST_F(Pcap, NetlinkAndBusRecords) {
  int fd = create("rtnl.pcap");
  ASSERT_GE(fd, 0);
  // RTM_GETLINK dump request.
  unsigned char nl[32] = {32, 0, 0, 0, 18, 0, 1, 3};
  EXPECT_EQ(writePcapRtnl(fd, nl, sizeof nl), int(sizeof nl));
  close(fd);
  std::string bytes = testsupport::readText(path("rtnl.pcap"));
  // File header, record header, 16 bytes of cooked header, then the message: 88 bytes.
  ASSERT_EQ(bytes.size(), 24u + 16 + 16 + 32);
  // The link type is the last field of the 24-byte file header. The length argument is needed
  // because the literal starts with zero bytes.
  EXPECT_EQ(bytes.substr(20, 4), std::string("\0\0\0\xFD", 4)) << "link type 253";
  // Offset 40 is where the cooked header starts, behind 24 + 16 bytes. 0x0338 is 824, the number
  // tshark prints as netlink.hatype below.
  EXPECT_EQ(bytes.substr(40, 4), std::string("\0\0\x03\x38", 4)) << "ARPHRD_NETLINK in the cooked header";
  if (have("tshark")) {
    EXPECT_EQ(shellOutput("tshark -n -r '" + path("rtnl.pcap") + "' -T fields -e frame.protocols -e netlink.hatype -e netlink.hdr_len 2>/dev/null"),
              "netlink:netlink-route\t824\t32\n")
        << "a route-netlink message of 32 bytes";
  }

  // A bus message of 300 flat bytes: chunks of 255 and 47 behind their
  // length byte and 0x01.
  zl::message m;
  m.set(zl::string_id(1), std::string(200, 'x').c_str());
  m.set(zl::string_id(2), "");
  // Measured with the second string empty, so that filling it with 300 - flat characters brings
  // the message to exactly 300 bytes without knowing what a field costs. The assertion on pad
  // checks that this worked.
  unsigned flat = m.max_length();
  zl::message pad = m;
  pad.set(zl::string_id(2), std::string(300 - flat, 'y').c_str());
  ASSERT_EQ(pad.max_length(), 300u);
  fd = create("bus.pcap");
  EXPECT_GT(writePcapZlmsg(fd, pad), 0);
  close(fd);
  PcapReader r;
  r.init(open(path("bus.pcap").c_str(), O_RDONLY));
  PcapUpperPacket up = r.getWiresharkUpperPacket();
  ASSERT_TRUE(up.pkt.valid);
  EXPECT_EQ(std::string(up.proto.c_str()), "kavoni");
  EXPECT_TRUE(up.src.empty());
  // A two-byte big-endian length precedes the message, so 302 bytes are split: 255 in the first
  // chunk and 47 in the second. With two bytes in front of each chunk that is 306, and the second
  // chunk's length byte sits at 2 + 255 = 257.
  ASSERT_EQ(up.pkt.data.size(), 2u + 255 + 2 + 47);
  EXPECT_EQ(up.pkt.data[0], 255);
  EXPECT_EQ(up.pkt.data[1], 1);
  EXPECT_EQ(up.pkt.data[2], 300 >> 8);
  EXPECT_EQ(up.pkt.data[3], 300 & 0xff);
  EXPECT_EQ(up.pkt.data[257], 47);
  EXPECT_EQ(up.pkt.data[258], 1);

  // Too big for the format: refused, nothing written.
  zl::message big;
  big.set(zl::string_id(1), std::string(65300, 'z').c_str());
  fd = create("big.pcap");
  EXPECT_EQ(writePcapZlmsg(fd, big), -1);
  EXPECT_EQ(writePcap(fd, std::string(200, 'p').c_str(), "x", 1, Prfx::ip6(IPAddr6(), 128), Prfx::ip6(IPAddr6(), 128)),
            -1);
  close(fd);
  // Both refusals went to this descriptor, so an empty file shows that not even the file header is
  // written before the size is checked.
  EXPECT_EQ(testsupport::readText(path("big.pcap")).size(), 0u);
  EXPECT_EQ(writePcap(-1, "dns", "x", 1, Prfx(), Prfx()), -1);

  // A netlink file has no exported PDUs.
  PcapReader nr;
  nr.init(open(path("rtnl.pcap").c_str(), O_RDONLY));
  // Exported PDUs have link type 252; with 253 the reader opens the file but hands out no upper
  // packet.
  EXPECT_EQ(nr.linkType(), 253u);
  EXPECT_FALSE(nr.getWiresharkUpperPacket().pkt.valid);
}

// Captures a few frames with tcpdump on lo of a namespace of our own.
class PcapFromTools : public Pcap {
 protected:
  // The base class runs first because it makes dir_. tcpdump leaves after six packets, which lets
  // the shell's wait return, and its udp filter keeps out ICMP errors that the datagrams to port 9
  // may cause.
  void SetUp() override {
    Pcap::SetUp();
    if (!netns::isRoot()) GTEST_SKIP() << "needs root for a namespace";
    if (!have("tcpdump") || !have("editcap") || !have("tshark")) GTEST_SKIP() << "tcpdump or wireshark tools missing";
    ASSERT_TRUE(netns::enterOwnNetns());
    // Frames are sent once tcpdump says it listens.
    std::string out = shellOutput(
        "cd '" + dir_ +
        "' && (timeout 30 tcpdump -U -i lo -c 6 -w micro.pcap udp 2>td.err & "
        "for i in $(seq 300); do grep -q listening td.err && break; sleep 0.1; done; "
        "for i in 1 2 3 4 5 6; do python3 -c 'import socket,sys;"
        "socket.socket(2,2).sendto(b\"hello \"+sys.argv[1].encode(),(\"127.0.0.1\",9))' $i; done; wait) 2>&1");
    micro_ = readAll(path("micro.pcap"));
    ASSERT_EQ(micro_.size(), 6u) << out;
  }
  // The frames as read from tcpdump's own file, the reference for the tests below.
  std::vector<PcapPacket> micro_;
};

TEST_F(PcapFromTools, EveryFormVariantReadsTheSameFrames) {
  // One trip to nanosecond form and back to microseconds. The script after it unpacks the headers
  // as little-endian, so it relies on a capture made on such a host; packet bytes are copied as
  // they are, r[2] being the captured length.
  shellOutput("cd '" + dir_ + "' && editcap -F nsecpcap micro.pcap nano.pcap && editcap -F pcap nano.pcap back.pcap");
  // The same file in the other byte order, swapped field by field.
  shellOutput("cd '" + dir_ + "' && python3 - <<'PY'\n"
              "import struct\n"
              "d=open('micro.pcap','rb').read()\n"
              "h=struct.unpack('<IHHiIII',d[:24]); o=[struct.pack('>IHHiIII',*h)]; p=24\n"
              "while p+16<=len(d):\n"
              "  r=struct.unpack('<IIII',d[p:p+16]); o.append(struct.pack('>IIII',*r)); o.append(d[p+16:p+16+r[2]]); p+=16+r[2]\n"
              "open('swapped.pcap','wb').write(b''.join(o))\n"
              "PY");
  PcapReader nanoReader, swappedReader;
  std::vector<PcapPacket> nano = readAll(path("nano.pcap"), &nanoReader);
  std::vector<PcapPacket> back = readAll(path("back.pcap"));
  std::vector<PcapPacket> swapped = readAll(path("swapped.pcap"), &swappedReader);
  EXPECT_TRUE(nanoReader.nanoseconds());
  // A little-endian host must report the rewritten file as swapped. On a big-endian host the check
  // is waived.
  EXPECT_TRUE(swappedReader.swapped() || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  // The sizes are asserted before the loop because it indexes all the lists by micro_'s positions.
  ASSERT_EQ(nano.size(), micro_.size());
  ASSERT_EQ(back.size(), micro_.size());
  ASSERT_EQ(swapped.size(), micro_.size());
  for (size_t i = 0; i < micro_.size(); i++) {
    // The capture stores microseconds, so 123456 in the file has to read back as 123456000.
    EXPECT_EQ(micro_[i].nsec % 1000, 0u) << "microseconds come back times 1000";
    for (const std::vector<PcapPacket>* v : {&nano, &back, &swapped}) {
      EXPECT_EQ((*v)[i].sec, micro_[i].sec);
      EXPECT_EQ((*v)[i].nsec, micro_[i].nsec);
      EXPECT_EQ((*v)[i].origLen, micro_[i].origLen);
      EXPECT_EQ(bytesOf((*v)[i].data), bytesOf(micro_[i].data));
    }
  }
}

TEST_F(PcapFromTools, TsharksPduExportInHostOrderReadsItsTags) {
  // tshark writes the file header and records in the host's order (little
  // endian here) and the tags big-endian, as the format defines them.
  std::string out =
      shellOutput("cd '" + dir_ + "' && tshark -Q -r micro.pcap -U 'OSI layer 4' -F pcap -w exported.pcap 2>&1");
  PcapReader r;
  r.init(open(path("exported.pcap").c_str(), O_RDONLY));
  ASSERT_TRUE(r.isOpen()) << out;
  EXPECT_EQ(r.linkType(), 252u);
  EXPECT_EQ(r.swapped(), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  unsigned n = 0;
  for (;;) {
    PcapUpperPacket up = r.getWiresharkUpperPacket();
    if (!up.pkt.valid) break;
    // Stops a surplus record from indexing past micro_; the count after the loop catches missing
    // ones.
    ASSERT_LT(n, micro_.size());
    EXPECT_EQ(std::string(up.proto.c_str()), "data");
    EXPECT_EQ(std::string(up.src.str().c_str()), "127.0.0.1/32");
    EXPECT_EQ(std::string(up.dst.str().c_str()), "127.0.0.1/32");
    // The payload is the UDP payload of the captured frame (Ethernet, IPv4
    // and UDP headers: 42 bytes).
    EXPECT_EQ(bytesOf(up.pkt.data), bytesOf(micro_[n].data).substr(42));
    n++;
  }
  EXPECT_EQ(n, micro_.size()) << out;
}

TEST_F(Pcap, MalformedFilesCloseTheReader) {
  struct Case {
    const char* what;
    std::string bytes;
    // How many records the reader must still deliver before it meets the damage or the end.
    unsigned validRecords;
  };
  // Copies the value's bytes as the host stores them, which matches the name and the version bytes
  // in head on a little-endian host.
  auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string head = le32(0xA1B2C3D4) + std::string("\x02\0\x04\0", 4) + le32(0) + le32(0) + le32(65535) + le32(1);
  // A 16-byte header (seconds, microseconds, captured and original length) and 4 bytes of data.
  // Cutting it to 10 bytes breaks the header; cutting it to 18 leaves 2 of the 4 data bytes.
  std::string rec = le32(1) + le32(2) + le32(4) + le32(4) + "abcd";
  const Case cases[] = {
      {"short header", head.substr(0, 20), 0},
      {"unknown magic", le32(0x12345678) + head.substr(4), 0},
      {"version 3", head.substr(0, 4) + std::string("\x03\0\x04\0", 4) + head.substr(8) + rec, 0},
      {"short record header", head + rec + rec.substr(0, 10), 1},
      {"short record body", head + rec + rec.substr(0, 18), 1},
      {"record far above the snapshot", head + le32(1) + le32(2) + le32(300000) + le32(300000) + "abcd", 0},
      {"two good records", head + rec + rec, 2},
  };
  for (const Case& c : cases) {
    testsupport::writeText(path("bad.pcap"), c.bytes);
    PcapReader r;
    r.init(open(path("bad.pcap").c_str(), O_RDONLY));
    unsigned n = 0;
    while (r.getPacket().valid) n++;
    EXPECT_EQ(n, c.validRecords) << c.what;
    // Holds for the undamaged file too: reaching the end closes the reader, and asking again stays
    // invalid.
    EXPECT_FALSE(r.isOpen()) << c.what;
    EXPECT_FALSE(r.getPacket().valid) << c.what;
  }
  // Tags that run past the record, or that never end.
  PcapUpperPacket up;
  // Tag 12, the protocol name, claims 9 bytes while 3 follow.
  const unsigned char over[] = {0, 12, 0, 9, 'd', 'n', 's'};
  up.pkt.data = vector<unsigned char>(over, over + sizeof over);
  EXPECT_FALSE(pcapParseUpperPdu(up));
  // The length 3 is right here, but the data stops without the closing zero tag. From this line on
  // the name hides the open() function in this scope.
  const unsigned char open[] = {0, 12, 0, 3, 'd', 'n', 's'};
  up.pkt.data = vector<unsigned char>(open, open + sizeof open);
  EXPECT_FALSE(pcapParseUpperPdu(up));
}

}  // namespace

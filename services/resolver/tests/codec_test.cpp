// DNS codec: round trips, compression, truncation, malformed input and the
// log texts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/sstream.h"
#include "services/resolver/dns_message.h"

namespace {

// Raw wire bytes built by hand, so that the parser can be fed messages which composeMessage would
// not produce.
typedef std::vector<unsigned char> Bytes;

// Turns test text into a DnsName. A bad literal is reported with EXPECT, so the test is marked
// failed but goes on with whatever n holds.
DnsName N(const char* text) {
  DnsName n;
  EXPECT_TRUE(nameFromText(text, n)) << text;
  return n;
}

// Copies by size rather than up to the first NUL, so a text with an embedded zero byte is compared
// in full.
std::string T(const string& s) { return std::string(s.c_str(), s.size()); }

// Appends the high byte first, the order DNS uses on the wire: 0x1234 becomes 12 34.
void put16(Bytes& b, unsigned v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Writes an uncompressed name: each label behind its length byte, then the zero byte that ends it.
// "a.example" becomes 1 a 7 example 0, 11 bytes. Nothing checks the label length here.
void putName(Bytes& b, const char* text) {
  while (*text) {
    const char* dot = strchr(text, '.');
    size_t n = dot ? size_t(dot - text) : strlen(text);
    b.push_back(uint8_t(n));
    b.insert(b.end(), text, text + n);
    text += n;
    if (*text == '.') ++text;
  }
  b.push_back(0);
}
// Builds the 12-byte header: an id, flags 0x8180 (a response with recursion desired and available)
// and the four section counts. The counts are whatever the caller says, so they must agree with
// the records appended later unless the mismatch is the point of the test.
Bytes header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
  Bytes b = {0x12, 0x34, 0x81, 0x80};
  put16(b, qd), put16(b, an), put16(b, ns), put16(b, ar);
  return b;
}
// Header + question "a.example" A IN (name at offset 12).
Bytes withQuestion(unsigned an) {
  Bytes b = header(1, an);
  putName(b, "a.example");
  put16(b, 1), put16(b, 1);
  return b;
}
// Appends the 12 bytes in front of the RDATA. The owner pointer to offset 12 is valid only after
// withQuestion, which puts its name right behind the header. rdlen is written as given, so a case
// can declare a length that its data does not have.
void rrHead(Bytes& b, unsigned type, unsigned rdlen) {
  b.push_back(0xc0), b.push_back(12);  // owner: the question's name
  put16(b, type), put16(b, 1);
  // The 32-bit TTL goes out as two halves, 0 and 60, which makes 60 seconds.
  put16(b, 0), put16(b, 60);
  put16(b, rdlen);
}

bool parses(const Bytes& b) {
  DnsMessage m;
  return parseMessage(b.data(), unsigned(b.size()), m);
}

// Sets only owner and TTL. The caller still has to give the record its type and data through one
// of the setters.
DnsRecord rec(const char* owner, uint32_t ttl = 300) {
  DnsRecord r;
  r.name = N(owner);
  r.ttl = ttl;
  return r;
}

// One message with many kinds of RDATA, shared by the round trip and the cut-off test. A kind
// added here is covered by both.
DnsMessage sampleMessage() {
  DnsMessage m;
  m.setId(0xbeef);
  m.setQr(true), m.setRd(true), m.setRa(true);
  DnsQuestion q;
  q.name = N("host.example.lan");
  q.type = DnsType::ALL;
  m.questions.push_back(q);
  DnsRecord r = rec("host.example.lan");
  // The same r is refilled and pushed again for each kind, so all answers share one owner and TTL
  // and differ only in type and data.
  r.setA(IPAddr{htonl(0x0a000001)});
  m.answer.push_back(r);
  IPAddr6 six;
  six.fromStr("2001:db8::1", 11);
  r.setAAAA(six), m.answer.push_back(r);
  r.setName(DnsType::CNAME, N("other.example.lan")), m.answer.push_back(r);
  r.setName(DnsType::PTR, N("ptr.example.lan")), m.answer.push_back(r);
  r.setMx(10, N("mail.example.lan")), m.answer.push_back(r);
  vector<string> txt;
  // Covers an empty string between two others, and a quote, a backslash and a byte above 127.
  txt.push_back("v=spf1 -all"), txt.push_back(string()), txt.push_back("q\"\\\xc8");
  r.setTxt(txt), m.answer.push_back(r);
  r.setSrv(1, 2, 5060, N("sip.example.lan")), m.answer.push_back(r);
  const unsigned char raw[] = {1, 2, 3};
  // Type 99 is stored through setRaw, which covers data kept as plain bytes.
  r.setRaw(99, raw, 3), m.answer.push_back(r);
  DnsMinfo mi;
  mi.responsible = N("admin.example.lan"), mi.error = N("err.example.lan");
  r.setMinfo(mi), m.answer.push_back(r);
  DnsRecord soa = rec("example.lan");
  DnsSoa s;
  s.mname = N("ns.example.lan"), s.rname = N("hostmaster.example.lan");
  s.serial = 2024, s.refresh = 3600, s.retry = 600, s.expire = 86400, s.minimum = 30;
  soa.setSoa(s);
  m.authority.push_back(soa);
  DnsRecord ns = rec("example.lan");
  ns.setName(DnsType::NS, N("ns.example.lan"));
  m.authority.push_back(ns);
  DnsRecord glue = rec("ns.example.lan");
  glue.setA(IPAddr{htonl(0x0a000035)});
  m.additional.push_back(glue);
  return m;
}

// Gives the composer a buffer of exactly limit bytes, then shrinks it to the length returned. The
// default, 65535, is the largest length a 16-bit field can state.
Bytes compose(const DnsMessage& m, unsigned limit = 65535) {
  Bytes b(limit);
  b.resize(composeMessage(m, b.data(), limit));
  return b;
}

std::string texts(const vector<DnsRecord>& v) {
  std::string s;
  for (const DnsRecord& r : v) s += T(recordText(r)) + "\n";
  return s;
}

}  // namespace

TEST(Codec, RoundTripKeepsEveryRecordKind) {
  DnsMessage m = sampleMessage();
  Bytes wire = compose(m);
  DnsMessage p;
  ASSERT_TRUE(parseMessage(wire.data(), unsigned(wire.size()), p));
  EXPECT_EQ(p.id(), 0xbeef);
  EXPECT_TRUE(p.qr() && p.rd() && p.ra());
  EXPECT_FALSE(p.tc());
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_TRUE(p.questions[0].name == m.questions[0].name);
  EXPECT_EQ(p.questions[0].type, DnsType::ALL);
  // Comparing the printed sections covers owner, type, TTL and data together, and a failure shows
  // the records as text.
  EXPECT_EQ(texts(p.answer), texts(m.answer));
  EXPECT_EQ(texts(p.authority), texts(m.authority));
  EXPECT_EQ(texts(p.additional), texts(m.additional));
  for (size_t i = 0; i < m.answer.size(); ++i) {
    EXPECT_EQ(p.answer[i].type, m.answer[i].type);
    // The text is not enough for raw records: it gives just their byte count, so changed bytes
    // would print the same. This compares the data itself.
    EXPECT_TRUE(recordDataEqual(p.answer[i], m.answer[i])) << i;
  }
  // Parsing and composing again gives the same bytes.
  EXPECT_EQ(compose(p), wire);
}

TEST(Codec, RepeatedOwnerIsWrittenAsPointer) {
  DnsMessage m;
  DnsRecord r = rec("www.example.com");
  r.setA(IPAddr{0x04030201});
  m.answer.push_back(r);
  m.answer.push_back(r);
  Bytes b = compose(m);
  // 12 header + (17 name + 10 + 4) + (2 pointer + 10 + 4)
  ASSERT_EQ(b.size(), 12u + 31u + 16u);
  // The second record starts at 12 + 31 = 43. The two top bits of 0xc0 mark a pointer and the rest
  // is the offset, here 12, where the first owner was written.
  EXPECT_EQ(b[43], 0xc0);
  EXPECT_EQ(b[44], 12);
  // A suffix is shared too.
  DnsRecord s = rec("mail.example.com");
  s.setA(IPAddr{1});
  m.answer.push_back(s);
  Bytes c = compose(m);
  // Only "mail" is new: a length byte and four letters. A 2-byte pointer to the earlier
  // "example.com" replaces the rest, and 10 bytes of fixed fields plus the 4-byte address follow.
  EXPECT_EQ(c.size(), b.size() + 5u /*"mail"*/ + 2u + 14u);
}

TEST(Codec, TruncationSetsTcAndCounts) {
  DnsMessage m;
  m.questions.push_back(DnsQuestion{N("big.example"), DnsType::TXT, DnsClass::IN});
  for (int i = 0; i < 6; ++i) {
    DnsRecord r = rec("big.example");
    vector<string> t;
    // Each record takes 103 bytes: a 2-byte owner pointer, 10 of fixed fields, one length byte and
    // 90 characters.
    t.push_back(string(90, char('a' + i)));
    r.setTxt(t);
    m.answer.push_back(r);
  }
  // These copies are as large as an answer, so they do not fit behind the four kept answers
  // either, and both counts must end at zero.
  m.authority.push_back(m.answer[0]);
  m.additional.push_back(m.answer[0]);
  // The composer reports the cut on standard output. Capturing it lets the test check the message.
  testing::internal::CaptureStdout();
  Bytes b = compose(m, 512);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("answers truncated"), std::string::npos);
  ASSERT_LE(b.size(), 512u);
  // Bit 0x02 of the third header byte is TC.
  EXPECT_TRUE(b[2] & 0x02);
  unsigned an = b[6] << 8 | b[7];
  EXPECT_EQ(an, 4u);  // 29 + 4 * 103 = 441; a fifth would pass 512
  EXPECT_EQ(b[8] << 8 | b[9], 0);
  EXPECT_EQ(b[10] << 8 | b[11], 0);
  DnsMessage p;
  // The shortened message must still parse, which holds only if the counts match the records
  // really written.
  ASSERT_TRUE(parseMessage(b.data(), unsigned(b.size()), p));
  EXPECT_EQ(p.answer.size(), 4u);
  // A limit below the header writes nothing; a string over 255 bytes never fits.
  EXPECT_EQ(composeMessage(m, b.data(), 11), 0u);
  DnsMessage big;
  DnsRecord r = rec("x.y");
  vector<string> t;
  // A TXT string has a one-byte length, so 256 characters cannot be written even with 65535 bytes
  // of room. The result is the bare 12-byte header with TC set.
  t.push_back(string(256, 'z'));
  r.setTxt(t);
  big.answer.push_back(r);
  testing::internal::CaptureStdout();
  Bytes c = compose(big);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.size(), 12u);
  EXPECT_TRUE(c[2] & 0x02);
}

TEST(Codec, DroppedRecordLeavesNoDanglingPointer) {
  // The second record's owner is new; it does not fit, and the third record
  // (same owner) must not point into the dropped bytes.
  DnsMessage m;
  DnsRecord a = rec("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x");
  a.setA(IPAddr{1});
  m.answer.push_back(a);
  // The size with the first record alone, taken before the second is added, is what the cut
  // message must come back to.
  Bytes full = compose(m);
  DnsRecord b = rec("bbbbbbbbbbbbbbbbbbbb.x");
  vector<string> t;
  t.push_back(string(200, 'q'));
  b.setTxt(t);
  m.answer.push_back(b);
  testing::internal::CaptureStdout();
  // The 40 spare bytes hold the second record's owner and fixed fields but not its 200 characters,
  // so the composer runs out of room in mid-record and has to take back what it wrote.
  Bytes out = compose(m, unsigned(full.size()) + 40);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), full.size());
  DnsMessage p;
  EXPECT_TRUE(parseMessage(out.data(), unsigned(out.size()), p));
}

TEST(Codec, MalformedMessagesFail) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    // Both questions are well formed, so the count of two is the only ground for refusal.
    Bytes b = header(2, 0);
    putName(b, "a"), put16(b, 1), put16(b, 1);
    putName(b, "b"), put16(b, 1), put16(b, 1);
    cases.push_back({"two questions", b});
  }
  {
    Bytes b = withQuestion(0);
    b.push_back(0);
    cases.push_back({"trailing byte", b});
  }
  {
    Bytes b = header(1, 0);
    // The name at offset 12 is a pointer to offset 12. Following it without a check would never
    // end.
    b.push_back(0xc0), b.push_back(12);
    put16(b, 1), put16(b, 1);
    cases.push_back({"pointer to itself", b});
  }
  {
    Bytes b = header(1, 0);
    // Label "a" is at 12, its pointer at 14 leads forward to 16, and the pointer there leads back
    // to 12.
    b.push_back(1), b.push_back('a'), b.push_back(0xc0), b.push_back(16);  // forward
    b.push_back(0xc0), b.push_back(12);
    put16(b, 1), put16(b, 1);
    cases.push_back({"pointers to each other", b});
  }
  {
    Bytes b = header(1, 0);
    // The whole message is 18 bytes long, so offset 200 lies outside it.
    b.push_back(0xc0), b.push_back(200);
    put16(b, 1), put16(b, 1);
    cases.push_back({"pointer out of range", b});
  }
  {
    Bytes b = header(1, 0);
    // 63 is the longest label. All 64 bytes are supplied, so the refusal cannot come from missing
    // data.
    b.push_back(64);
    b.insert(b.end(), 64, 'a');
    b.push_back(0), put16(b, 1), put16(b, 1);
    cases.push_back({"label length 64", b});
  }
  {
    Bytes b = header(1, 0);
    // The top bits 10 mean neither a plain length (00) nor a pointer (11).
    b.push_back(0x80), b.push_back(0), put16(b, 1), put16(b, 1);
    cases.push_back({"label length 0x80", b});
  }
  {
    Bytes b = withQuestion(1);
    // All six bytes are present, but an A record holds exactly four.
    rrHead(b, 1, 6);
    b.insert(b.end(), {1, 2, 3, 4, 5, 6});
    cases.push_back({"A with RDLENGTH 6", b});
  }
  {
    Bytes b = withQuestion(1);
    rrHead(b, 1, 3);
    b.insert(b.end(), {1, 2, 3});
    cases.push_back({"A with RDLENGTH 3", b});
  }
  {
    Bytes b = withQuestion(1);
    rrHead(b, 5, 4);
    // The pointer uses two of the four declared bytes and leaves two unread, which must not be
    // skipped silently.
    b.push_back(0xc0), b.push_back(12), b.push_back(0), b.push_back(0);
    cases.push_back({"CNAME shorter than RDLENGTH", b});
  }
  {
    Bytes b = withQuestion(1);
    rrHead(b, 5, 2);
    putName(b, "xy");  // 4 bytes of name in a 2-byte RDATA
    cases.push_back({"CNAME longer than RDLENGTH", b});
  }
  {
    Bytes b = withQuestion(1);
    rrHead(b, 16, 3);
    // The string claims five bytes while two are left in the RDATA.
    b.push_back(5), b.push_back('a'), b.push_back('b');
    cases.push_back({"TXT string past RDLENGTH", b});
  }
  {
    Bytes b = withQuestion(1);
    rrHead(b, 6, 6);
    // Two pointers and two bytes fill the six declared bytes, but an SOA needs five 32-bit
    // numbers, 20 bytes, after its names.
    b.push_back(0xc0), b.push_back(12), b.push_back(0xc0), b.push_back(12), put16(b, 0);
    cases.push_back({"SOA without its numbers", b});
  }
  {
    Bytes b = withQuestion(1);
    // Ten bytes are declared and two follow.
    rrHead(b, 99, 10);
    b.insert(b.end(), {1, 2});
    cases.push_back({"RDLENGTH past the end", b});
  }
  {
    Bytes b = withQuestion(1);
    b.push_back(0xc0), b.push_back(12), put16(b, 1);
    cases.push_back({"record head cut", b});
  }
  cases.push_back({"short header", Bytes(11, 0)});
  for (const Case& c : cases) EXPECT_FALSE(parses(c.bytes)) << c.what;
  // The well-formed base of the record cases parses.
  Bytes ok = withQuestion(1);
  // Differs from the two RDLENGTH cases for type A only in its length, which shows that the
  // helpers themselves build valid records.
  rrHead(ok, 1, 4);
  ok.insert(ok.end(), {1, 2, 3, 4});
  EXPECT_TRUE(parses(ok));
}

TEST(Codec, NameLengthLimits) {
  // Builds a question whose name has the given number of label characters, in labels of at most
  // 50. Length bytes are not counted: 255 makes five labels of 50 and one of 5. The accepted limit
  // below is in these characters.
  auto longName = [](unsigned chars) {
    Bytes b = header(1, 0);
    while (chars) {
      unsigned n = chars > 50 ? 50 : chars;
      b.push_back(uint8_t(n));
      b.insert(b.end(), n, 'x');
      chars -= n;
    }
    b.push_back(0), put16(b, 1), put16(b, 1);
    return b;
  };
  EXPECT_TRUE(parses(longName(250)));
  EXPECT_TRUE(parses(longName(255)));
  EXPECT_FALSE(parses(longName(256)));
}

TEST(Codec, EveryTruncationOfAValidMessageFails) {
  Bytes wire = compose(sampleMessage());
  ASSERT_TRUE(parses(wire));
  // The header keeps its counts while the tail is cut, so every shorter prefix, the empty one
  // included, lacks something that was announced.
  for (size_t n = 0; n < wire.size(); ++n) {
    Bytes cut(wire.begin(), wire.begin() + long(n));
    EXPECT_FALSE(parses(cut)) << n;
  }
}

TEST(Codec, ReplyMatchesQuery) {
  DnsMessage q;
  q.setId(77);
  q.questions.push_back(DnsQuestion{N("Example.COM"), DnsType::A, DnsClass::IN});
  DnsMessage r = q;
  r.setQr(true);
  // Only the letter case differs from the query, and that must still match.
  r.questions[0].name = N("example.com");
  EXPECT_TRUE(replyMatchesQuery(q, r));
  DnsMessage bad = r;
  bad.setId(78);
  EXPECT_FALSE(replyMatchesQuery(q, bad));
  // Each case starts again from the good reply r, so exactly one difference is tested at a time.
  bad = r, bad.questions[0].type = DnsType::AAAA;
  EXPECT_FALSE(replyMatchesQuery(q, bad));
  bad = r, bad.questions[0].cls = DnsClass::CH;
  EXPECT_FALSE(replyMatchesQuery(q, bad));
  bad = r, bad.questions[0].name = N("example.org");
  EXPECT_FALSE(replyMatchesQuery(q, bad));
  bad = r, bad.questions.clear();
  EXPECT_FALSE(replyMatchesQuery(q, bad));
  bad = r, bad.setQr(false);
  EXPECT_FALSE(replyMatchesQuery(q, bad));
}

TEST(Codec, NameTextForms) {
  DnsName n;
  // The root cannot be entered as text, neither empty nor as a dot, although a default DnsName
  // stands for it and prints as ".".
  EXPECT_FALSE(nameFromText("", n));
  EXPECT_FALSE(nameFromText(".", n));
  EXPECT_FALSE(nameFromText("a..b", n));
  EXPECT_FALSE(nameFromText(std::string(64, 'a').c_str(), n));
  EXPECT_TRUE(nameFromText(std::string(63, 'a').c_str(), n));
  EXPECT_FALSE(nameFromText((std::string(200, 'a') + std::string(".") + std::string(55, 'b')).c_str(), n));
  // One trailing dot is accepted and adds no label. The letter case is kept as typed.
  ASSERT_TRUE(nameFromText("www.Example.com.", n));
  EXPECT_EQ(n.labelCount(), 3u);
  EXPECT_EQ(T(nameToText(n)), "www.Example.com.");
  EXPECT_EQ(T(nameToPlainText(n)), "www.Example.com");
  EXPECT_EQ(T(nameToText(DnsName())), ".");
  EXPECT_EQ(T(nameToPlainText(DnsName())), "");
  // The first label becomes the mailbox user, so the first dot turns into "@".
  EXPECT_EQ(T(mailboxText(N("hostmaster.example.com"))), "hostmaster@example.com");
  EXPECT_EQ(T(nameToText(n.parent())), "Example.com.");
  // The == operator compares letter case too. Lookups that should ignore it need equalsNoCase;
  // isWithin ignores it as well.
  EXPECT_FALSE(n == N("www.example.com"));
  EXPECT_TRUE(n.equalsNoCase(N("WWW.example.COM")));
  EXPECT_TRUE(n.isWithin(N("EXAMPLE.com")));
  EXPECT_TRUE(n.isWithin(DnsName()));
  EXPECT_FALSE(N("example.com").isWithin(n));
  // The suffix must begin at a label boundary, so matching trailing characters are not enough.
  EXPECT_FALSE(N("xexample.com").isWithin(N("example.com")));
  // The back bytes walk the labels from the right.
  unsigned off = n.lastLabel();
  std::string rev;
  // prev steps one label to the left and gives NONE after the first one, which ends the loop.
  for (; off != DnsName::NONE; off = n.prev(off)) rev += std::string(n.labelAt(off).data(), n.labelAt(off).size()) + "|";
  EXPECT_EQ(rev, "com|Example|www|");
  EXPECT_EQ(T(nameToText(reverseName4(IPAddr{htonl(0x0a000001)}))), "1.0.0.10.in-addr.arpa.");
  IPAddr6 a;
  ASSERT_TRUE(a.fromStr("2001:db8::567:89ab", 18));
  EXPECT_EQ(T(nameToPlainText(reverseName6(a))),
            "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(Codec, LogTexts) {
  DnsRecord r = rec("t.example");
  vector<string> txt;
  txt.push_back("say \"hi\"\\"), txt.push_back("\xc8\x01");
  r.setTxt(txt);
  // Quotes and backslashes get a backslash, and unprintable bytes become three decimal digits:
  // 0xc8 is 200, so it prints as \200, not as octal \310.
  EXPECT_EQ(T(recordText(r)), "<t.example.:TXT:300=text:\"say \\\"hi\\\"\\\\\" \"\\200\\001\">");
  r.setMx(5, N("mx.example"));
  EXPECT_EQ(T(recordDataText(r)), "pref:5 exch:mx.example.");
  r.setSrv(1, 2, 3, N("s.example"));
  EXPECT_EQ(T(recordDataText(r)), "priority: 1 weight: 2 port: 3 target: s.example.");
  const unsigned char raw[] = {1, 2};
  r.setRaw(99, raw, 2);
  EXPECT_EQ(T(recordDataText(r)), "rawbytes:2");
  EXPECT_EQ(T(typeName(65280)), "FWD");
  EXPECT_EQ(T(typeName(255)), "ALL");
  EXPECT_EQ(T(typeName(10)), "NULL");
  EXPECT_EQ(T(typeName(99)), "UNKNOWN (99)");
  EXPECT_EQ(T(className(3)), "CH");
  EXPECT_EQ(T(className(7)), "UNKNOWN (7)");
  EXPECT_EQ(T(rcodeText(3)), "name error");
  EXPECT_EQ(T(rcodeText(9)), "UNKNOWN (9)");
  EXPECT_EQ(T(opcodeText(2)), "STATUS");
  DnsMessage m;
  m.setId(0xab), m.setRd(true), m.setRcode(2);
  m.questions.push_back(DnsQuestion{N("q.example"), DnsType::AAAA, DnsClass::IN});
  DnsRecord a = rec("q.example", 5);
  a.setA(IPAddr{htonl(0x01020304)});
  m.answer.push_back(a);
  ostringstream os;
  dumpMessage(os, m);
  // The id prints in hex, and sections without records, here authority and additional, leave no
  // heading.
  EXPECT_EQ(T(os.str()),
            "id:ab rd:1 tc:0 aa:0 qr:0 ra:0 QUERY 'server failure'\n"
            "question: q.example.:AAAA:IN\n"
            "answer:\n<q.example.:A:5=1.2.3.4>\n");
}

namespace {

// A reply for an EDNS client keeps room for its OPT record: the record is
// written last, also when answers had to be cut.
TEST(Codec, OptRecordWrittenLastEvenWhenCut) {
  DnsMessage m;
  m.questions.push_back(DnsQuestion{N("big.example"), DnsType::TXT, DnsClass::IN});
  for (int i = 0; i < 6; ++i) {
    DnsRecord r = rec("big.example");
    vector<string> t;
    t.push_back(string(90, char('a' + i)));
    r.setTxt(t);
    m.answer.push_back(r);
  }
  // 29 bytes of header and question, 103 a record, 11 the OPT record.
  struct Case {
    // The limit covers the OPT record too. Four answers need 29 + 412 + 11 = 452 bytes, so at 451
    // the fourth must go. At 512 a fifth would need 555.
    unsigned limit, answers;
    bool tc;
  } cases[] = {{1000, 6, false}, {29 + 6 * 103 + 11, 6, false}, {512, 4, true}, {29 + 4 * 103 + 11, 4, true},
               {29 + 4 * 103 + 10, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Bytes b(c.limit);
    testing::internal::CaptureStdout();
    unsigned len = composeWithOpt(m, b.data(), c.limit, 1232);
    testing::internal::GetCapturedStdout();
    ASSERT_LE(len, c.limit);
    DnsMessage p;
    ASSERT_TRUE(parseMessage(b.data(), len, p));
    EXPECT_EQ(p.tc(), c.tc);
    EXPECT_EQ(p.answer.size(), c.answers);
    ASSERT_EQ(p.additional.size(), 1u);
    EXPECT_EQ(p.additional[0].type, DnsType::OPT);
    EXPECT_TRUE(p.additional[0].name.isRoot());
    // An OPT record carries the sender's UDP payload size in its class field, so 1232 must appear
    // there and come back from queryEdns.
    EXPECT_EQ(p.additional[0].cls, 1232u);
    uint16_t size = 0;
    EXPECT_TRUE(queryEdns(p, size));
    EXPECT_EQ(size, 1232u);
  }
}

}  // namespace

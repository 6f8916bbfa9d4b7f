// The fixture's message form: JSON text to bus messages for every field
// type, the errors (with line and column) for bad input, and the way back.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "platform/faketable/fields.h"
#include "platform/faketable/json.h"
#include "platform/qmsg/keys.h"

namespace {

using faketable::messageToJson;
using faketable::textToMessage;

// Returns the message even when the parse failed, so the caller's later checks still run. The text
// is passed as a C string and ends at its first zero byte, whereas parseError passes the length.
zl::message parseOk(const std::string& text) {
  zl::message m;
  string err;
  EXPECT_TRUE(textToMessage(string(text.c_str()), &m, &err)) << text << ": " << err.c_str();
  return m;
}

// Hands back the error text for the caller to search.
std::string parseError(const std::string& text) {
  zl::message m;
  string err;
  EXPECT_FALSE(textToMessage(string(text.data(), unsigned(text.size())), &m, &err)) << text;
  // A bad field after good ones leaves no half-read message behind.
  EXPECT_TRUE(m.empty()) << text;
  return std::string(err.c_str());
}

// Zeroed first, so the address holds defined bytes even if fromStr fails before writing it.
IPAddr6 addr6(const char* text) {
  IPAddr6 a;
  memset(&a, 0, sizeof a);
  EXPECT_TRUE(a.fromStr(text, unsigned(strlen(text))));
  return a;
}

// Each JSON text is compared with a message built through the typed setters, then written out and
// read again. The second half needs no expected text: any form will do as long as it gives the
// same message.
TEST(FixtureFormat, EveryFieldType) {
  zl::message inner;
  inner.set(zl::u32_id(1), 7u);
  zl::message deeper;
  deeper.set(zl::string_id(2), "x");
  inner.set(zl::message_id(3), deeper);

  struct Case {
    const char* text;
    zl::message want;
  } cases[] = {
      {R"({"bool:5": true})", [] { zl::message m; m.set(zl::bool_id(5), true); return m; }()},
      {R"({"bool:5": false})", [] { zl::message m; m.set(zl::bool_id(5), false); return m; }()},
      {R"({"u32:0x10003": 4294967295})", [] { zl::message m; m.set(zl::u32_id(0x10003), 0xffffffffu); return m; }()},
      {R"({"u32:7": "0xfe0006"})", [] { zl::message m; m.set(zl::u32_id(7), 0xfe0006u); return m; }()},
      {R"({"u64:2": 18446744073709551615})", [] { zl::message m; m.set(zl::u64_id(2), ~uint64_t(0)); return m; }()},
      {R"({"ip:3": "10.1.2.3"})", [] { zl::message m; m.set(zl::be32_id(3), uint32_t(htonl(0x0a010203))); return m; }()},
      {R"({"ip6:4": "fd00::1"})", [] { zl::message m; m.set(zl::addr6_id(4), addr6("fd00::1")); return m; }()},
      {R"({"str:1": "a\"b\\c\n\u00e9\ud83d\ude00"})",
       [] { zl::message m; m.set(zl::string_id(1), "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80"); return m; }()},
      {R"({"raw:6": "00ff10"})", [] { zl::message m; m.set(zl::raw_id(6), vector<unsigned char>{0, 0xff, 0x10}); return m; }()},
      {R"({"msg:9": {"u32:1": 7, "msg:3": {"str:2": "x"}}})", [&] { zl::message m; m.set(zl::message_id(9), inner); return m; }()},
      {R"({"u32[]:1": [1, 2, "0x3"], "str[]:2": ["a", ""], "bool[]:3": [true]})", [] {
         // A number may also be a hex string inside an array, so "0x3" gives 3. The empty string
         // stays as an element and the array keeps its length of two.
         zl::message m;
         m.set(zl::u32_array_id(1), vector<uint32_t>{1, 2, 3});
         m.set(zl::string_array_id(2), vector<string>{string("a"), string("")});
         m.set(zl::bool_array_id(3), vector<bool>{true});
         return m;
       }()},
      {R"({"u64[]:1": [5], "ip[]:2": ["1.2.3.4"], "ip6[]:3": ["::1"], "raw[]:4": ["ab", ""], "msg[]:5": [{}, {"u32:1": 7}]})", [&] {
         // The empty raw value and the empty message {} count as elements too, so both arrays hold
         // two.
         zl::message m;
         m.set(zl::u64_array_id(1), vector<uint64_t>{5});
         m.set(zl::be32_array_id(2), vector<uint32_t>{uint32_t(htonl(0x01020304))});
         m.set(zl::addr6_array_id(3), vector<IPAddr6>{addr6("::1")});
         m.set(zl::raw_array_id(4), vector<vector<unsigned char>>{vector<unsigned char>{0xab}, vector<unsigned char>()});
         zl::message one;
         one.set(zl::u32_id(1), 7u);
         m.set(zl::message_array_id(5), vector<zl::message>{zl::message(), one});
         return m;
       }()},
      {R"({"u32[]:1": []})", [] { zl::message m; m.ref(zl::u32_array_id(1)); return m; }()},
      {R"({"u32:STD_ID": 3, "str:SYS_USER": "admin", "u32:0xff0010": 9})", [] {
         // Keys may be given by name or number: the text's 0xff0010 has to land in SYS_IDENTITY.
         zl::message m;
         m.set(STD_ID, 3u);
         m.set(SYS_USER, "admin");
         m.set(SYS_IDENTITY, 9u);
         return m;
       }()},
      {" \n\t{ }\r\n ", zl::message()},
  };
  for (const Case& c : cases) {
    zl::message got = parseOk(c.text);
    EXPECT_TRUE(got == c.want) << c.text << "\n" << got.dump2().c_str();
    // The written form reads back to the same message.
    zl::message again = parseOk(messageToJson(got).c_str());
    EXPECT_TRUE(again == got) << messageToJson(got).c_str();
  }
}

TEST(FixtureFormat, BadInputNamesLineAndColumn) {
  struct Case {
    const char* text;
    // Matched as a part of the error text. Where a position is given for a bad value, it is that
    // of the value, not of its name: in {"u32:1": 4294967296} the number, one above the u32
    // maximum, starts at column 11. Two members both spelled u32:1 are a duplicate name, while
    // u32:1 and u32:0x1 are different names for one field and get the other error.
    const char* error;
  } cases[] = {
      {"", "line 1 column 1: truncated"},
      {"{\n  \"u32:1\": 1,\n  \"u32:2\" 2}", "line 3 column 11: ':' expected"},
      {"{\"u32:1\": 4294967296}", "line 1 column 11: u32 expects"},
      {"{\"u64:1\": 18446744073709551616}", "u64 expects"},
      {"{\"u32:1\": -1}", "u32 expects"},
      {"{\"u32:1\": 1.5}", "u32 expects"},
      {"{\"u32:1\": 1e3}", "u32 expects"},
      {"{\"u32:1\": \"12x\"}", "u32 expects"},
      {"{\"bool:1\": 1}", "bool expects"},
      {"{\"ip:1\": \"10.1.2\"}", "ip expects"},
      {"{\"ip6:1\": \"fd00:::1\"}", "ip6 expects"},
      {"{\"raw:1\": \"abc\"}", "raw expects"},
      {"{\"raw:1\": \"zz\"}", "raw expects"},
      {"{\"str:1\": 5}", "str expects"},
      {"{\"msg:1\": []}", "msg expects"},
      {"{\"u32[]:1\": 5}", "expects a JSON array"},
      {"{\"u32[]:1\": [1, \"a\"]}", "line 1 column 17: u32 expects"},
      {"{\"int:1\": 5}", "unknown field type"},
      {"{\"u64[]:1\": [5], \"ip[,:2\": [\"1.2.3.4\"]}", "line 1 column 28: unknown field type"},
      {"{\"u32:0x1000000\": 5}", "bad field number"},
      {"{\"u32:NO_SUCH\": 5}", "unknown key name"},
      {"{\"str:STD_ID\": \"a\"}", "has another type"},
      {"{\"plain\": 5}", "is not TYPE:KEY"},
      {"{\"u32:1\": 1, \"u32:1\": 2}", "duplicate member name"},
      {"{\"u32:1\": 1, \"u32:0x1\": 2}", "given twice"},
      {"[1, 2]", "a message must be a JSON object"},
      {"{\"str:1\": \"\\x\"}", "line 1 column 12: bad escape"},
      {"{\"str:1\": \"\\u12g4\"}", "bad \\u escape"},
      {"{\"str:1\": \"\\ud800\"}", "high surrogate without its pair"},
      {"{\"str:1\": \"\\udc00\"}", "lone low surrogate"},
      {"{\"str:1\": \"a\tb\"}", "control character in string"},
      {"{\"str:SYS_USER\": \"msg:0x5aRR\xa5RRdmin\"}", "line 1 column 29: invalid UTF-8 in string"},
      {"{\"str:1\": \"\xc3\"}", "line 1 column 12: invalid UTF-8 in string"},
      {"{\"str:1\": \"\xed\xa0\x80\"}", "invalid UTF-8 in string"},
      {"{\"str:1\": \"\xc0\xaf\"}", "invalid UTF-8 in string"},
      {"{\"str:1\": \"abc", "unterminated string"},
      {"{\"u32:1\": 1} x", "trailing text"},
      {"{\"u32:1\": tru}", "unknown word"},
      {"{\"u32:1\": 1,}", "member name expected"},
      {"{\"u32:1\" : @}", "unexpected character"},
      {"{\"u32[]:1\": [1 2]}", "',' or ']' expected"},
  };
  for (const Case& c : cases) {
    std::string err = parseError(c.text);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
  }
}

TEST(FixtureFormat, EveryTruncationIsAnError) {
  std::string text =
      R"({"u32:1": 5, "str:2": "a\u00e9\n", "msg[]:3": [{"ip:1": "1.2.3.4", "raw:2": "0a"}], "u64:4": 123})";
  // The whole text has to parse first; otherwise the failures below would prove nothing about
  // cutting it short.
  parseOk(text);
  for (size_t n = 0; n < text.size(); ++n) {
    zl::message m;
    string err;
    EXPECT_FALSE(textToMessage(string(text.data(), unsigned(n)), &m, &err)) << n;
    EXPECT_NE(std::string(err.c_str()).find("line 1 column"), std::string::npos) << n << ": " << err.c_str();
    EXPECT_TRUE(m.empty());
  }
}

TEST(FixtureFormat, DeepNestingIsRefusedWithoutCrashing) {
  // Far deeper than the reader goes: it stops at its depth limit.
  std::string arrays(200000, '[');
  EXPECT_NE(parseError(arrays).find("nested too deeply"), std::string::npos);
  std::string objects;
  // Left unclosed on purpose: the depth error must come before the reader gets to the missing
  // ends.
  for (int i = 0; i < 100000; ++i) objects += "{\"msg:1\":";
  EXPECT_NE(parseError(objects).find("nested too deeply"), std::string::npos);
  // Within the JSON limit but deeper than a bus message may nest.
  std::string msgs;
  // Here the braces are balanced, so the only thing wrong is the number of messages inside each
  // other, and the error text differs from the one above.
  for (int i = 0; i < 40; ++i) msgs += "{\"msg:1\":";
  msgs += "{}";
  for (int i = 0; i < 40; ++i) msgs += "}";
  EXPECT_NE(parseError(msgs).find("messages nested too deeply"), std::string::npos);
  // The deepest message the bus takes reads.
  std::string ok;
  // Starts at 1 because the innermost {} is a message as well. With a limit of 4, three wrappers
  // and the {} make four levels.
  for (int i = 1; i < int(zl::MAX_NESTING); ++i) ok += "{\"msg:1\":";
  ok += "{}";
  for (int i = 1; i < int(zl::MAX_NESTING); ++i) ok += "}";
  parseOk(ok);
}

// A reader that let its sum overflow could end up with a value that looks in range. The same
// 100000 digits are tried as a plain number, as a hex string and as a field number, since each has
// its own error.
TEST(FixtureFormat, HugeNumbersAreRefused) {
  std::string digits(100000, '9');
  EXPECT_NE(parseError("{\"u64:1\": " + digits + "}").find("u64 expects"), std::string::npos);
  EXPECT_NE(parseError("{\"u32:1\": \"0x" + digits + "\"}").find("u32 expects"), std::string::npos);
  EXPECT_NE(parseError("{\"u32:" + digits + "\": 1}").find("bad field number"), std::string::npos);
}

TEST(FixtureFormat, WrittenStringsStayValidJson) {
  zl::message m;
  m.set(zl::string_id(1), string("\x01\x7f\xff\"\\", 5));
  std::string text = messageToJson(m).c_str();
  EXPECT_EQ(text, R"({"str:0x1":"\u0001\u007f\u00ff\"\\"})");
  faketable::JsonDoc doc;
  string err;
  EXPECT_TRUE(doc.parse(text.data(), unsigned(text.size()), &err)) << err.c_str();
}

}  // namespace

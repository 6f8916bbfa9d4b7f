// The FTP reply reader and the passive-mode arguments.
#include <gtest/gtest.h>

#include <string>

#include "services/fetch/ftp_reply.h"

namespace {

using fetch::FtpReplyReader;

// Replies of one received text as "code:last line" entries, "BAD:line" or
// "LONG".
std::string readAll(const std::string& text, unsigned step) {
  FtpReplyReader r;
  std::string out;
  for (size_t off = 0; off < text.size(); off += step) {
    r.feed(text.data() + off, unsigned(std::min<size_t>(step, text.size() - off)));
    for (;;) {
      unsigned code = 0;
      string line;
      FtpReplyReader::Result res = r.next(&code, &line);
      if (res == FtpReplyReader::NONE) break;
      if (res == FtpReplyReader::TOO_LONG) return out + "LONG;";
      std::string l(line.data(), line.size());
      out += (res == FtpReplyReader::BAD ? std::string("BAD") : std::to_string(code)) + ":" + l + ";";
    }
  }
  return out;
}

TEST(FtpReply, LinesAndMultiLineReplies) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"220 hi\r\n331 pw\r\n", "220:220 hi;331:331 pw;"},
      {"220 hi\n", "220:220 hi;"},                                         // a bare LF ends a line too
      {"230-welcome\r\n text\r\n230-more\r\n230 ok\r\n", "230:230 ok;"},  // one reply
      {"230-a\r\n 231 not the end\r\n230 end\r\n", "230:230 end;"},
      {"hello\r\n", "BAD:hello;"},
      {"085 low\r\n", "BAD:085 low;"},  // codes begin with 1 to 5
      {"612 high\r\n", "BAD:612 high;"},
      {"220 partial", ""},
      {"220-" + std::string(9000, 'x') + "\r\n", "LONG;"},
      {"220-a\r\n" + std::string(9000, 'y'), "LONG;"},                    // an unended line counts too
  };
  for (const Case& c : cases) {
    for (unsigned step : {1u, 7u, 100000u}) EXPECT_EQ(readAll(c.text, step), c.want) << c.text.substr(0, 40) << " step " << step;
  }
}

TEST(FtpReply, PassiveArguments) {
  IPAddr a;
  unsigned port = 0;
  EXPECT_TRUE(fetch::ftpParsePasv("227 Entering Passive Mode (10,53,0,2,4,1)", &a, &port));
  EXPECT_EQ(port, 1025u);
  EXPECT_EQ(a.str(), "10.53.0.2");
  for (const char* bad : {"227 (10,53,0,2,4)", "227 (10,53,0,256,4,1)", "227 no numbers", "227 (1,2,3,4,0,0)",
                          "227 (1,2,3,4,5,6"})
    EXPECT_FALSE(fetch::ftpParsePasv(bad, &a, &port)) << bad;
  EXPECT_TRUE(fetch::ftpParseEpsv("229 Entering Extended Passive Mode (|||50000|)", &port));
  EXPECT_EQ(port, 50000u);
  for (const char* bad : {"229 (|||0|)", "229 (|||70000|)", "229 (||50000|)", "229 (|||50000)", "229"})
    EXPECT_FALSE(fetch::ftpParseEpsv(bad, &port)) << bad;
}

}  // namespace

// The FTP gateway's texts and its control dialogue, without sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/velcache/ftp_control.h"
#include "services/velcache/ftp_listing.h"

namespace {

// The tests call the gateway's text functions and its control dialogue directly, mostly from
// tables of input and expected result. This helper copies the project's string into a std::string
// by length, so gtest can compare and print it and an embedded NUL is not lost. The dialogue tests
// feed server replies to FtpControl, collect the commands it wants written, and use Opener in
// place of a real data connection.
std::string s(const string& x) { return std::string(x.c_str(), x.size()); }

// The transfer type follows the name (notes.txt gives 'A', image.gif gives 'I') unless a ";type="
// suffix in either case overrides it. An unknown letter as in ";type=x" leaves the type from the
// name. The query is cut off and %20 is decoded, so "/a%20b.txt?x=1" gives "/a b.txt".
TEST(FtpText, UrlPathGivesPathTypeAndListing) {
  struct Case {
    const char* url;
    bool ok;
    const char* path;
    char type;
    bool listing;
  } cases[] = {
      {"/", true, "/", 'A', true},
      {"/pub/", true, "/pub/", 'A', true},
      {"/notes.txt", true, "/notes.txt", 'A', false},
      {"/image.gif", true, "/image.gif", 'I', false},
      {"/notes.txt;type=i", true, "/notes.txt", 'I', false},
      {"/image.gif;TYPE=a", true, "/image.gif", 'A', false},
      {"/image.gif;type=x", true, "/image.gif", 'I', false},
      {"/a%20b.txt?x=1", true, "/a b.txt", 'A', false},
      {"/bad%2", true, "", 'A', true},      // "%" near the end: no path at all
      {"/bad%zz.txt", true, "", 'A', true},
      // A decoded line end or NUL would end the command and start another.
      {"/x%0d%0aDELE%20y", false, "", 'I', false},
      {"/x%0aLIST", false, "", 'I', false},
      {"/x%00y", false, "", 'I', false},
  };
  for (const Case& c : cases) {
    FtpTarget t;
    bool ok = ftpTarget(string(c.url), &t);
    EXPECT_EQ(ok, c.ok) << c.url;
    // The path, type and listing columns of refused rows are only placeholders; nothing is
    // promised about the target after a refusal.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(s(t.path), c.path) << c.url;
    EXPECT_EQ(t.type, c.type) << c.url;
    EXPECT_EQ(t.listing, c.listing) << c.url;
  }
}

// Matching ignores case and tells a source suffix at the end of a name from the same letters
// inside it: "main.c" is text, "initrd.cpio" is not.
TEST(FtpText, MimeRowsFirstMatchWithAnchoredSourceRows) {
  struct Case {
    const char* name;
    const char* type;
    // Not the same as the type being text/plain: "noext" and "setup.cab" get that type with this
    // flag false, while "main.c" has it true.
    bool text;
  } cases[] = {
      {"main.c", "text/plain", true},
      {"proxy.h", "text/plain", true},
      {"x.CPP", "text/plain", true},
      {"README.md", "text/plain", true},
      // Binary names that merely contain ".c" or ".h".
      {"initrd.cpio", "application/x-cpio", false},
      {"sea.cpt", "application/mac-compactpro", false},
      {"data.cdf", "application/x-netcdf", false},
      {"grid.hdf", "application/x-hdf", false},
      {"setup.cab", "text/plain", false},
      {"page.HTML", "text/html", true},
      {"archive.tar.gz", "application/x-gzip", false},
      {"noext", "text/plain", false},
  };
  for (const Case& c : cases) {
    const FtpMime* m = ftpMimeFor(string(c.name));
    // An assertion, because m is dereferenced right below.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_STREQ(m->type, c.type) << c.name;
    EXPECT_EQ(m->text, c.text) << c.name;
  }
  // An empty name has no row at all, so a caller has to be ready for null.
  EXPECT_EQ(ftpMimeFor(string("")), nullptr);
}

// The forms are ls lines, EPLF lines that start with "+", and DOS lines that start with a date.
// Lines that fit none of them, such as "total 12" or blanks, are refused.
TEST(FtpText, ListingLinesInTheThreeForms) {
  struct Case {
    const char* line;
    bool ok;
    bool dir;
    // Sizes that do not fit in 32 bits stick at the maximum: 5000000000 is above 4294967295 and
    // gives 0xffffffff instead of wrapping.
    uint32_t size;
    // Null means the date is not compared. That is used for refused lines and for EPLF rows, whose
    // text depends on the local time zone.
    const char* date;
    const char* name;
    // The target of a symbolic link: "latest -> v1.2.3" is split into the name "latest" and this
    // field.
    const char* link;
  } cases[] = {
      {"-rw-r--r--    1 0        0           12345 Dec 27 01:00 notes.txt", true, false, 12345, "Dec 27 01:00",
       "notes.txt", ""},
      {"drwxr-xr-x    2 0        0            4096 Jan  5  2024 pub", true, true, 4096, "Jan  5  2024", "pub", ""},
      {"lrwxrwxrwx 1 ftp ftp 7 mar  1 10:00 latest -> v1.2.3", true, false, 7, "mar  1 10:00", "latest", "v1.2.3"},
      // The date must appear as ls aligns it.
      {"-rw-r--r-- 1 ftp ftp 7 Mar 1 10:00 unaligned", false, false, 0, nullptr, "", ""},
      {"-rw-r--r-- 1 owner group 99 Feb 28 2023 two  spaces", true, false, 99, "Feb 28 2023 ", "two  spaces", ""},
      {"  -rw-r--r-- 1 a b 5000000000 Jul  4 12:30 big.iso", true, false, 0xffffffffu, "Jul  4 12:30", "big.iso",
       ""},
      {"+i8388621.48594,m825718503,r,s280,\tdjb.html", true, false, 280, nullptr, "djb.html", ""},
      {"+i8388621.50690,m824255907,/,\t514", true, true, 0, nullptr, "514", ""},
      {"+m824255907,r,\t", false, false, 0, nullptr, "", ""},
      {"01-16-02  11:14AM       <DIR>          epsgroup", true, true, 0, "01-16-02 11:14AM", "epsgroup", ""},
      {"06-05-01  03:08pm              3014088 a file.zip", true, false, 3014088, "06-05-01 03:08pm", "a file.zip",
       ""},
      {"total 12", false, false, 0, nullptr, "", ""},
      {"", false, false, 0, nullptr, "", ""},
      {"   ", false, false, 0, nullptr, "", ""},
      {"01-16-02 11:14 <DIR> nope", false, false, 0, nullptr, "", ""},
      {"-rw-r--r-- 1 a b x Dec 27 01:00 nosize", false, false, 0, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    FtpEntry e;
    bool ok = ftpParseListLine(string(c.line), &e);
    EXPECT_EQ(ok, c.ok) << c.line;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(e.dir, c.dir) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    if (c.date) {
      EXPECT_EQ(s(e.date), c.date) << c.line;
    }
    EXPECT_EQ(s(e.name), c.name) << c.line;
    EXPECT_EQ(s(e.link), c.link) << c.line;
  }
  // EPLF times are shown as ctime gives them.
  FtpEntry e;
  // Time 0 is formatted here by the same C library call, so the check holds in whatever time zone
  // the test runs.
  ASSERT_TRUE(ftpParseListLine(string("+m0,r,s1,\tx"), &e));
  time_t zero = 0;
  char buf[64];
  std::string want = ctime_r(&zero, buf);
  // ctime_r ends its text with a line feed, which the entry's date does not have.
  want.pop_back();
  EXPECT_EQ(s(e.date), want);
}

TEST(FtpText, EntryLinesLeadersSizesAndEscaping) {
  FtpEntry e;
  // Name and leaders together fill 32 columns. With 31 characters there is room for a single ".".
  e.name = string(31, 'n');
  e.date = "Dec 27 01:00";
  e.size = 2047;
  EXPECT_EQ(s(ftpEntryLine(e)), " [BIN]\t<a href=\"" + std::string(31, 'n') + "\">" + std::string(31, 'n') +
                                    "</a>. Dec 27 01:00 \t2047\r\n");
  e.name = "notes.txt";
  EXPECT_EQ(s(ftpEntryLine(e)).substr(0, 6), " [TXT]");
  // Ten characters leave 22 columns, an even number, so eleven " ." pairs fill them and no single
  // "." comes first.
  e.name = "ten-chars!";
  // The size is still 2047, but the line expected for a directory ends after the date and shows
  // none.
  e.dir = true;
  std::string leaders;
  for (int i = 0; i < 11; ++i) leaders += " .";
  EXPECT_EQ(s(ftpEntryLine(e)), " [DIR]\t<a href=\"ten-chars!/\">ten-chars!</a>" + leaders + " Dec 27 01:00\r\n");
  // The name must be escaped in the link and in the visible text alike, or it would open a tag of
  // its own.
  e.name = "<img src=x>.gif";
  e.dir = false;
  std::string line = s(ftpEntryLine(e));
  EXPECT_EQ(line.find("<img"), std::string::npos) << line;
  EXPECT_NE(line.find(" [BIN]\t<a href=\"&lt;img src=x&gt;.gif\">&lt;img src=x&gt;.gif</a>"), std::string::npos)
      << line;

  // The unit changes at 2048 of the smaller one, not at 1024, and fractions are dropped: 2047
  // stays in bytes, 2048 is 2KB, and 0xffffffff is just under 4GB and shows as 3GB.
  struct Size {
    uint32_t bytes;
    const char* text;
  } sizes[] = {{0, "0"},        {2047, "2047"}, {2048, "2KB"},          {2097151, "2047KB"},
               {2097152, "2MB"}, {0x7fffffffu, "2047MB"}, {0x80000000u, "2GB"}, {0xffffffffu, "3GB"}};
  for (const Size& z : sizes) EXPECT_EQ(s(ftpSizeText(z.bytes)), z.text) << z.bytes;
}

// Each link holds the whole path up to its component, so "pub" leads to /pub/ and the next one to
// the directory below it.
TEST(FtpText, PageHeadLinksEachComponentAndEscapes) {
  std::string head = s(ftpPageHead(string("host:2121"), string("/pub/a\"b<c/")));
  EXPECT_NE(head.find("<title>FTP Directory: ftp://host:2121/pub/a&quot;b&lt;c/</title>"), std::string::npos) << head;
  EXPECT_NE(head.find("<h2>FTP Directory: <a href=\"ftp://host:2121/\">ftp://host:2121</a>/"
                      "<a href=\"ftp://host:2121/pub/\">pub</a>/"
                      "<a href=\"ftp://host:2121/pub/a&quot;b&lt;c/\">a&quot;b&lt;c</a>/</h2>\r\n<pre>\r\n"),
            std::string::npos)
      << head;
  // A raw quote would end the href attribute early.
  EXPECT_EQ(head.find("a\"b"), std::string::npos);
}

// Lines may end in CR, LF or both, and blank lines are not reported. The pieces are cut inside
// "two" to show that a partial line is kept from one feed to the next.
TEST(FtpText, LineCutterSplitsAndBoundsLines) {
  FtpLineCutter cut;
  std::vector<std::string> got;
  auto take = [&](const string& l) { got.push_back(s(l)); };
  // Longer than MAX_LINE: the line is reported cut to that length and its rest dropped, since the
  // next line reported is "last".
  std::string big(5000, 'x');
  std::string data = "one\r\ntw" ;
  cut.feed(data.data(), unsigned(data.size()), take);
  data = "o\n\nthree\r" + big + "\nlast";
  cut.feed(data.data(), unsigned(data.size()), take);
  // "last" has no line end, so it is only delivered by finish.
  cut.finish(take);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], "three");
  EXPECT_EQ(got[3], std::string(FtpLineCutter::MAX_LINE, 'x'));
  EXPECT_EQ(got[4], "last");
}

// A data side that records what the dialogue asked for.
class Opener : public FtpDataOpener {
 public:
  // The address arrives in network byte order; after ntohl the top byte is the first octet. The
  // reply (1,2,3,4,5,6) is recorded as "1:1286", since 5 * 256 + 6 is 1286.
  bool openData(uint32_t addr, uint16_t port) override {
    opened.push_back(std::to_string(ntohl(addr) >> 24) + ":" + std::to_string(port));
    return succeed;
  }
  std::vector<std::string> opened;
  bool succeed = true;
};

// One scripted conversation. The replies are pieces as a socket might deliver them, so one piece
// can hold several lines or end in the middle of a code.
struct Dialogue {
  const char* name;
  const char* path;
  char type;
  bool listing;
  std::vector<const char*> replies;  // each fed as one piece
  std::vector<const char*> commands; // commands written, in order
  uint8_t state;
  const char* failure;  // null: no failure
};

TEST(FtpText, ControlDialogues) {
  using C = FtpControl;
  // The rows fix when the dialogue moves on. A "220-" line does not finish the greeting; the later
  // "220 " line does, even with blanks before it. A 550 to RETR starts again with TYPE A, a new
  // PASV and LIST with "/" added to the path, while a 550 to LIST ends the dialogue. Codes 150 and
  // 125 lead to RUNNING, and 226 to COMPLETE.
  const Dialogue cases[] = {
      {"file", "/f.bin", 'I', false,
       {"220 hi\r\n", "331 pw\r\n", "230 ok\r\n", "200 ok\r\n", "227 Entering (10,0,0,9,4,1).\r\n", "150 go\r\n",
        "226 done\r\n"},
       {"USER anonymous", "PASS guest@", "TYPE I", "PASV", "RETR /f.bin"}, C::COMPLETE, nullptr},
      {"multi-line greeting and split replies", "/d/", 'A', true,
       {"220-Welcome\r\n220-", "more\r\n  220 ready\r\n3", "31 pw\r\n230-a\r\n230 b\r\n", "200 ok\r\n",
        "227 (1,2,3,4,0,21)\r\n", "125 open\r\n"},
       {"USER anonymous", "PASS guest@", "TYPE A", "PASV", "LIST /d/"}, C::RUNNING, nullptr},
      {"550 on RETR retries as a directory", "/pub", 'I', false,
       {"220 x\r\n", "331 x\r\n", "230 x\r\n", "200 x\r\n", "227 (1,2,3,4,0,1)\r\n", "550 no file\r\n", "200 x\r\n",
        "227 (1,2,3,4,0,2)\r\n", "150 x\r\n"},
       {"USER anonymous", "PASS guest@", "TYPE I", "PASV", "RETR /pub", "TYPE A", "PASV", "LIST /pub/"}, C::RUNNING,
       nullptr},
      {"550 elsewhere fails", "/d/", 'A', true,
       {"220 x\r\n", "331 x\r\n", "230 x\r\n", "200 x\r\n", "227 (1,2,3,4,0,1)\r\n", "550 no\r\n"},
       {"USER anonymous", "PASS guest@", "TYPE A", "PASV", "LIST /d/"}, C::END, "FTP server said: 550 File unavailable"},
      {"530", "/f", 'I', false, {"220 x\r\n", "331 x\r\n", "530 no\r\n"}, {"USER anonymous", "PASS guest@"}, C::END,
       "FTP server said: 530 Login incorrect"},
      {"unknown code", "/f", 'I', false, {"220 x\r\n", "421 <b>bye</b>\r\n"}, {"USER anonymous"}, C::END,
       "Unrecognized FTP server response: 421 <b>bye</b>"},
      {"no number", "/f", 'I', false, {"hello\r\n"}, {}, C::END, "Unrecognized FTP server response: hello"},
      {"bad passive text", "/f", 'I', false,
       {"220 x\r\n", "331 x\r\n", "230 x\r\n", "200 x\r\n", "227 (1,2,3)\r\n"},
       {"USER anonymous", "PASS guest@", "TYPE I", "PASV"}, C::END,
       "Invalid passive mode address string: 227 (1,2,3)"},
      {"no line end within the bound", "/f", 'I', false, {"220 "}, {}, C::START, nullptr},
  };
  for (const Dialogue& d : cases) {
    Opener op;
    // The empty user name is what produces "USER anonymous" in the expected commands.
    FtpControl ctl(op, string(), string("guest@"), string(d.path), d.type, d.listing);
    std::vector<std::string> written;
    for (const char* r : d.replies) {
      ctl.received(r, unsigned(strlen(r)));
      // Takes commands until an empty one comes back, because a single piece may complete several
      // replies and so queue more than one command.
      for (string cmd = ctl.takeCommand(); !cmd.empty(); cmd = ctl.takeCommand()) written.push_back(s(cmd));
    }
    // Compares the whole list, so an extra, missing or reordered command fails the row.
    EXPECT_EQ(written, std::vector<std::string>(d.commands.begin(), d.commands.end())) << d.name;
    EXPECT_EQ(ctl.state(), d.state) << d.name;
    EXPECT_EQ(ctl.failed(), d.failure != nullptr) << d.name;
    if (d.failure) {
      EXPECT_EQ(s(ctl.failure()), d.failure) << d.name;
    }
  }
}

TEST(FtpText, ControlShowsNoPasswordAndBoundsReplies) {
  Opener op;
  FtpControl ctl(op, string("bob"), string("s3cret"), string("/f"), 'I', false);
  const char* r = "220 x\r\n331 x\r\n";
  // Both replies arrive in one call, so two commands are waiting before the first is taken.
  ctl.received(r, unsigned(strlen(r)));
  EXPECT_EQ(s(ctl.takeCommand()), "USER bob");
  EXPECT_EQ(s(ctl.takeCommand()), "PASS s3cret");
  // shownCommand gives the form for display of the command just taken; the real password is only
  // in what takeCommand returned.
  EXPECT_EQ(s(ctl.shownCommand()), "PASS ****");

  // A reply that never ends is refused, not kept growing.
  FtpControl endless(op, string(), string("p"), string("/f"), 'I', false);
  std::string junk(1000, 'z');
  // Feeds at most 10000 bytes without a line end and stops as soon as the dialogue gives up, so
  // the limit has to lie within that amount.
  for (int i = 0; i < 10 && !endless.failed(); ++i) endless.received(junk.data(), unsigned(junk.size()));
  EXPECT_TRUE(endless.failed());

  // The control connection lost before the transfer started is a failure;
  // lost while running is the end of the dialogue.
  FtpControl early(op, string(), string("p"), string("/f"), 'I', false);
  // No reply has come yet, so the loss counts as a failure.
  early.lost();
  EXPECT_TRUE(early.failed());
  FtpControl late(op, string(), string("p"), string("/f"), 'I', false);
  const char* run = "220 a\r\n331 b\r\n230 c\r\n200 d\r\n227 (1,2,3,4,5,6)\r\n150 e\r\n";
  // All six replies come at once and no command is taken in between; the dialogue still runs
  // through to the 150 that starts the transfer.
  late.received(run, unsigned(strlen(run)));
  late.lost();
  EXPECT_FALSE(late.failed());
  EXPECT_EQ(late.state(), FtpControl::END);
  // Checked before back(), which is undefined on an empty vector. Among the dialogues sharing this
  // opener only the last one received a 227, so the entry is its own.
  ASSERT_FALSE(op.opened.empty());
  EXPECT_EQ(op.opened.back(), "1:1286");
}

}  // namespace

// The media index and ContentDirectory Browse on real directory trees: what
// is published (types, hidden names, ".type" directories, symbolic links,
// depth, item and memory limits), the order, the DIDL-Lite answer through
// SOAP control, the Browse ranges, and a library that indexes again on a
// change under its folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qmsg/format.h"
#include "platform/qmsg/looper.h"
#include "services/upnp/didl.h"
#include "services/upnp/gena.h"
#include "services/upnp/hooks.h"
#include "services/upnp/http_server.h"
#include "services/upnp/media_index.h"
#include "services/upnp/media_mime.h"
#include "services/upnp/media_server.h"
#include "services/upnp/soap.h"

namespace {

using upnp::MediaIndex;

// Owns a fresh directory for one test and removes the whole tree when it goes out of scope. The
// helpers take paths relative to it, and a parent directory has to be made before its files, since
// neither open nor mkdir creates parents.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/upnp-media-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // rm -rf unlinks symbolic links without following them, so a link into another tree, or one
  // looping back here, does not widen what is removed.
  ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& rel, const std::string& text = "data") const {
    std::string p = path + "/" + rel;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != ssize_t(text.size())) perror("write");
      close(fd);
    }
    return p;
  }
  std::string dir(const std::string& rel) const {
    std::string p = path + "/" + rel;
    mkdir(p.c_str(), 0755);
    return p;
  }
};

// Indexes `folder` to the end; the titles of the root's children in order.
std::vector<std::string> indexAll(MediaIndex& idx, const std::string& folder) {
  // The unqualified string is the platform's own type and not std::string, hence the c_str()
  // conversions between the two throughout these tests.
  string status;
  EXPECT_TRUE(idx.start(string(folder.c_str()), status));
  // Anything but MORE ends the loop, an abort as well as a finished walk, and the result is not
  // reported. Callers judge by the items, and at least the root must be there for the line that
  // reads items()[0].
  while (idx.step(7, status) == MediaIndex::MORE) {
  }
  std::vector<std::string> titles;
  // children holds indexes into the same flat items() vector, whose element 0 is the root, so each
  // title takes a second lookup.
  for (int32_t c : idx.items()[0].children) titles.push_back(idx.items()[unsigned(c)].title.c_str());
  return titles;
}

// Searches the flat item list, so an entry at any depth is found by its title alone, without its
// path.
bool published(const MediaIndex& idx, const std::string& title) {
  for (const upnp::MediaItem& it : idx.items())
    if (title == it.title.c_str()) return true;
  return false;
}

TEST(MediaIndex, PublishesKnownTypesOfPlainEntriesOnly) {
  // The second tree is reachable from the first by links alone, so any of its names in the index
  // would prove that a link was followed.
  TempDir t, outside;
  t.file("a.mp4");
  t.file("B.MP4");
  t.file("c.txt");
  t.file(".hidden.mp4");
  t.file("noext");
  t.file("song.mp3", "0123456789");
  t.dir("sub");
  t.file("sub/inner.png");
  t.dir("marked");
  // The marker file keeps the directory that holds it out of the index, together with the
  // otherwise publishable x.mp4 beside it.
  t.file("marked/.type");
  t.file("marked/x.mp4");
  outside.file("secret.mp4");
  outside.dir("tree");
  outside.file("tree/deep.mp4");
  ASSERT_EQ(0, symlink((outside.path + "/secret.mp4").c_str(), (t.path + "/link.mp4").c_str()));
  ASSERT_EQ(0, symlink((outside.path + "/tree").c_str(), (t.path + "/linkdir").c_str()));
  // Following this link would lead the walk back to its own start, and the same files would appear
  // again below "sub".
  ASSERT_EQ(0, symlink(t.path.c_str(), (t.path + "/sub/loop").c_str()));

  MediaIndex idx;
  // "sub" leads because it shares its first byte with "song.mp3" and 'u' is above 'o' in the
  // second; "a.mp4" has the lowest first byte and comes last.
  std::vector<std::string> titles = indexAll(idx, t.path);
  // Descending byte-wise order; only plain files of known type and plain directories.
  EXPECT_EQ((std::vector<std::string>{"sub", "song.mp3", "a.mp4"}), titles);
  // B.MP4 is on this list although a.mp4 is published: an upper-case extension is not matched to
  // the type.
  for (const char* absent : {"B.MP4", "c.txt", ".hidden.mp4", "noext", "marked", "x.mp4", "link.mp4", "linkdir",
                             "secret.mp4", "deep.mp4", "loop"})
    EXPECT_FALSE(published(idx, absent)) << absent;
  ASSERT_TRUE(published(idx, "inner.png"));
  for (const upnp::MediaItem& it : idx.items()) {
    // Items without a path are passed over. For the others find() must give 0, which makes it a
    // prefix test: the path starts with the folder and a slash.
    if (it.path.empty()) continue;
    EXPECT_EQ(0u, std::string(it.path.c_str()).find(t.path + "/")) << it.path.c_str();
  }
  // Position 1 is song.mp3 by the order checked above, and its size is that of the ten digits
  // written into it.
  const upnp::MediaItem& song = idx.items()[unsigned(idx.items()[0].children[1])];
  EXPECT_EQ(10u, song.size);
  EXPECT_EQ(std::string("audio/mpeg"), upnp::mimeEntry(song.mimeIndex).mimeType);

  // A folder that is itself a link, or no directory, is refused.
  string status;
  // One index object takes three refused starts in a row, each with its own status text, so a
  // refusal does not spoil the next call.
  MediaIndex other;
  EXPECT_FALSE(other.start(string((t.path + "/linkdir").c_str()), status));
  EXPECT_EQ(string("Error, not a directory"), status);
  // The ".type" marker counts for the start folder too, not just for directories met during the
  // walk.
  EXPECT_FALSE(other.start(string((t.path + "/marked").c_str()), status));
  EXPECT_EQ(string("Error, not a regular directory"), status);
  EXPECT_FALSE(other.start(string((t.path + "/none").c_str()), status));
  EXPECT_EQ(string("Indexing failed"), status);
}

TEST(MediaIndex, DepthItemAndMemoryLimitsBoundTheWalk) {
  TempDir t;
  std::string rel;
  // Builds one chain of nested directories, two levels deeper than the limit. The names carry
  // their depth because f.mp4 repeats at each level and could not tell how far the walk went.
  for (unsigned d = 1; d <= MediaIndex::MAX_DEPTH + 2; ++d) {
    rel += zl::str("d%u", d).c_str();
    t.dir(rel);
    t.file(rel + "/f.mp4");
    // The slash is added after the directory and its file are made, so the next round extends
    // "d1/" to "d1/d2".
    rel += "/";
  }
  MediaIndex idx;
  indexAll(idx, t.path);
  // The limit is inclusive: the directory at MAX_DEPTH is itself an item, and the one below it is
  // not.
  EXPECT_TRUE(published(idx, zl::str("d%u", MediaIndex::MAX_DEPTH).c_str()));
  EXPECT_FALSE(published(idx, zl::str("d%u", MediaIndex::MAX_DEPTH + 1).c_str()));

  TempDir many;
  for (unsigned i = 0; i < 30; ++i) many.file(zl::str("f%02u.mp4", i).c_str());
  MediaIndex limited;
  // The root counts as an item, so a limit of 11 leaves room for ten of the 30 files. The walk
  // still ends with a usable index, and truncated() tells that it is partial.
  limited.maxItems = 11;
  indexAll(limited, many.path);
  EXPECT_EQ(11u, limited.items().size());
  EXPECT_TRUE(limited.truncated());

  MediaIndex starved;
  // freeMemory is a replaceable hook, so low memory can be feigned with a fixed answer instead of
  // being brought about.
  starved.freeMemory = [] { return uint32_t(10239); };
  string status;
  // start() still succeeds here; the memory check stops the walk in step().
  ASSERT_TRUE(starved.start(string(many.path.c_str()), status));
  EXPECT_EQ(MediaIndex::ABORTED, starved.step(1000, status));
  EXPECT_EQ(string("Too many files"), status);
  // Unlike the item limit, which keeps what was found so far, running short of memory leaves no
  // items at all, not even the root.
  EXPECT_TRUE(starved.items().empty());
}

// Browse answers over an index of five files named 0.mp4 .. 4.mp4.
struct Browse : ::testing::Test {
  TempDir t;
  MediaIndex idx;
  upnp::BrowseSource src;
  void SetUp() override {
    for (int i = 0; i < 5; ++i) t.file(zl::str("%d.mp4", i).c_str());
    indexAll(idx, t.path);
    // src points at the vector inside idx and does not own it, so idx has to outlive src and any
    // new index shows through it.
    src.items = &idx.items();
    src.base = "http://10.77.0.1:2828";
    src.serverId = 3;
    src.salt = "abcdefghij";
    src.updateId = 4;
  }
  // Passes the six Browse arguments in action order: object, flag, filter, start, count and sort
  // criteria. On success the outputs are the DIDL-Lite text, the number returned, the total and
  // the update id.
  unsigned run(const char* object, const char* flag, const char* start, const char* count,
               std::vector<std::string>* out = nullptr) {
    vector<string> in{object, flag, "*", start, count, ""}, o;
    unsigned code = upnp::browse(src, in, o);
    // Results are appended to the caller's vector, so each call needs an empty one for the fixed
    // positions to hold.
    if (out)
      for (const string& s : o) out->push_back(s.c_str());
    return code;
  }
};

TEST_F(Browse, RangesAreCountedInSixtyFourBits) {
  struct Case {
    const char *object, *flag, *start, *count;
    unsigned code;
    // A null here marks a row that must fail, for which the outputs are not looked at.
    const char *returned, *total;
  } cases[] = {
      {"0", "BrowseMetadata", "0", "0", 0, "1", "1"},
      {"0", "BrowseDirectChildren", "2", "10", 0, "3", "5"},
      {"0", "BrowseDirectChildren", "0", "0", 0, "0", "5"},
      {"0", "BrowseDirectChildren", "4294967295", "4294967295", 0, "0", "5"},
      {"0", "BrowseDirectChildren", "3", "4294967295", 0, "2", "5"},
      {"1", "BrowseDirectChildren", "0", "10", 0, "0", "0"},
      {"-1", "BrowseMetadata", "0", "0", 501, nullptr, nullptr},
      {"6", "BrowseMetadata", "0", "0", 501, nullptr, nullptr},
      {"99999999999", "BrowseMetadata", "0", "0", 501, nullptr, nullptr},
      {"0", "BrowseSomething", "0", "10", 402, nullptr, nullptr},
  };
  // Start 2 with count 10 over five children gives indexes 2, 3 and 4, so 3 returned. Start 3 with
  // count 4294967295 would wrap to an end of 2 in 32 bits, before its own start; the right answer
  // is 2. A count of 0 returns nothing but still reports the total. Ids run from 0 for the root to
  // 5, so 6 is the first unknown one.
  for (const Case& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(c.code, run(c.object, c.flag, c.start, c.count, &out)) << c.object << " " << c.start;
    if (!c.returned) continue;
    // Stops the test before the fixed positions below are read from a shorter vector.
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ(c.returned, out[1]) << c.object << " " << c.start << " " << c.count;
    EXPECT_EQ(c.total, out[2]);
    // The last output is the updateId set in SetUp.
    EXPECT_EQ("4", out[3]);
  }
  std::vector<std::string> meta;
  run("0", "BrowseMetadata", "0", "0", &meta);
  EXPECT_NE(std::string::npos, meta[0].find("<container id=\"0\" parentID=\"-1\" restricted=\"1\" childCount=\"5\">"));
  EXPECT_NE(std::string::npos, meta[0].find("<dc:title>Root</dc:title>"));
  // serializeXml ends its lines with CR LF, but the DIDL-Lite text must hold no carriage return.
  EXPECT_EQ(std::string::npos, meta[0].find('\r'));
  std::vector<std::string> item;
  run("1", "BrowseMetadata", "0", "0", &item);
  EXPECT_NE(std::string::npos, item[0].find(">http://10.77.0.1:2828/MediaItems/3/abcdefghij/1</res>")) << item[0];
  EXPECT_NE(std::string::npos, item[0].find("protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0\""));

  // The same request succeeded a few lines above; a busy source answers 501 even for the root.
  src.busy = true;
  EXPECT_EQ(501u, run("0", "BrowseMetadata", "0", "0"));
}

TEST(BrowseLimit, OneAnswerHoldsAtMostTheLimitOfObjects) {
  TempDir t;
  // The files are empty and are published all the same, so a size of zero does not keep an entry
  // out.
  for (unsigned i = 0; i < 53; ++i) t.file(zl::str("%02u.png", i).c_str(), "");
  MediaIndex idx;
  indexAll(idx, t.path);
  upnp::BrowseSource src;
  src.items = &idx.items();
  // The default is checked first and then lowered, so that 53 files are enough to reach the limit.
  EXPECT_EQ(5000u, src.maxResults);
  src.maxResults = 50;
  struct Case {
    const char *start, *count, *returned;
  } cases[] = {{"0", "10000", "50"}, {"0", "4294967295", "50"}, {"10", "50", "43"}, {"0", "49", "49"}};
  // The number returned is the smallest of the count, the limit and what is left after the start:
  // from 10, 53 - 10 = 43 remain, below both 50s. The total stays 53 in each case.
  for (const Case& c : cases) {
    vector<string> in{"0", "BrowseDirectChildren", "*", c.start, c.count, ""}, out;
    ASSERT_EQ(0u, upnp::browse(src, in, out));
    EXPECT_EQ(string(c.returned), out[1]) << c.start << " " << c.count;
    EXPECT_EQ(string("53"), out[2]);
  }
}

// A library of a media server on an interface, with this process's loop.
struct Library : ::testing::Test {
  std::string root;
  zl::Looper* loop = nullptr;
  zl::Handler* bus = nullptr;
  upnp::UpnpContext* ctx = nullptr;
  upnp::InterfaceState* ifs = nullptr;
  std::string folder;

  void SetUp() override {
    char tmpl[] = "/tmp/upnp-lib-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root = tmpl;
    // The environment is set before any object is made. The configured path "media" is looked up
    // below this root, in flash/rw/disk.
    setenv("OMBRELIX_ROOT", root.c_str(), 1);
    setenv("ZL_SERVICE", "162", 1);
    system(("mkdir -p '" + root + "/flash/rw/disk/media/sub' '" + root + "/ram/disks'").c_str());
    folder = root + "/flash/rw/disk/media";
    // Created before the servers are built, so the first index already holds it beside the
    // directory "sub".
    testFile("a & b.mp4");
    loop = new zl::Looper;
    bus = new zl::Handler;
    loop->addHandler(9, bus);
    ctx = new upnp::UpnpContext;
    upnp::setContext(ctx);
    ctx->bus = bus;
    ifs = new upnp::InterfaceState;
    ifs->hasConfig = true;
    ifs->config.type = upnp::IF_INTERNAL;
    // The same 4 appears as the device number, as ifId of the config and as the key in the
    // context's interfaces; likewise 3 is both the config's id and its key.
    ifs->dev = 4;
    ifs->address = 0x0a4d0001;
    upnp::MediaServerConfig cfg;
    cfg.id = 3;
    cfg.ifId = 4;
    cfg.path = "media";
    ifs->mediaConfigs[3] = cfg;
    ctx->interfaces[4] = ifs;
    // The index is not finished when this returns: it goes on while the loop runs, which is why
    // the tests call settle() first.
    upnp::buildMediaServers(*ifs);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, hence the null tests. The servers
    // go first, while the context, handler and loop they work with still exist.
    if (ifs) upnp::destroyMediaServers(*ifs);
    delete ctx;
    upnp::setContext(nullptr);
    // The handler leaves the loop before it is deleted, or the loop would keep a dangling pointer.
    if (loop) loop->removeHandler(9);
    delete bus;
    delete loop;
    unsetenv("ZL_SERVICE");
    unsetenv("OMBRELIX_ROOT");
    system(("rm -rf '" + root + "'").c_str());
  }
  void testFile(const std::string& name) {
    int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Looked up anew at each call, because destroying and building the servers replaces the library;
  // a reference must not be kept across that.
  upnp::MediaLibrary& lib() { return *ifs->media[3].library; }
  // Runs the loop until the library is idle (or 5 s pass).
  bool settle() {
    for (int i = 0; i < 500; ++i) {
      loop->runner().runOnce(10);
      // Not being busy is not enough: an armed timer means that another round of indexing is still
      // to come.
      if (!lib().busy && !lib().indexTimer.armed()) return true;
    }
    return false;
  }
  // Sends a Browse through the real parser and SOAP control code without a socket. The path /x
  // plays no part, since the service is handed over directly.
  std::string soapBrowse(const char* object, const char* flag, const char* count = "10") {
    std::string body = std::string(
                           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                           "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>") +
                       object + "</ObjectID><BrowseFlag>" + flag +
                       "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>" + count +
                       "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    std::string text =
        "POST /x HTTP/1.1\r\nCONTENT-TYPE: text/xml\r\nSOAPACTION: "
        "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nCONTENT-LENGTH: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    upnp::HttpMessage req, resp;
    upnp::parseHttpMessage(string(text.data(), unsigned(text.size())), req);
    upnp::HttpConnection conn;
    conn.interface = ifs;
    upnp::handleControl(resp, *lib().contentDirectory, conn, req);
    return resp.body.c_str();
  }
};

TEST_F(Library, TitlesAreEscapedInTheResultAndAgainInTheSoapBody) {
  ASSERT_TRUE(settle());
  EXPECT_EQ(string(), ifs->media[3].status);
  std::string body = soapBrowse("0", "BrowseDirectChildren");
  // "a & b.mp4" is "a &amp; b.mp4" inside DIDL-Lite, and that text is
  // escaped once more as the Result value.
  EXPECT_NE(std::string::npos, body.find("&lt;dc:title&gt;a &amp;amp; b.mp4&lt;/dc:title&gt;")) << body;
  EXPECT_EQ(std::string::npos, body.find("<dc:title>")) << body;
  // The two are the file and the directory "sub".
  EXPECT_NE(std::string::npos, body.find("<NumberReturned>2</NumberReturned>")) << body;
}

// A full answer of 5 000 objects is written in one pass: its DIDL-Lite text
// and the escaped copy inside the SOAP body are each reserved once, so the
// answer takes a fraction of a second even in the sanitizer build (built
// piece by piece it took minutes).
TEST_F(Library, FullBrowseAnswerIsBuiltQuickly) {
  // With the servers gone nothing watches the folder while 5 000 files appear, and the rebuild
  // finds them in a single index.
  upnp::destroyMediaServers(*ifs);
  // Three markup characters in each name make both escaping steps grow the text: "<" becomes
  // "&lt;" and then "&amp;lt;".
  for (int i = 0; i < 5000; ++i) testFile(zl::str("%04d <&>.mp4", i).c_str());
  upnp::buildMediaServers(*ifs);
  ASSERT_TRUE(settle());
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::string body = soapBrowse("0", "BrowseDirectChildren", "4294967295");
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond difference may be negative; added to the whole seconds it still gives the right
  // span.
  double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_LT(seconds, 2.0) << "the answer took " << seconds << " s";
  EXPECT_NE(std::string::npos, body.find("<NumberReturned>5000</NumberReturned>")) << body.substr(0, 400);
  // 5002 is the new files plus "a & b.mp4" and "sub". Those two sort first, so the answer ends at
  // file 0002, and 0001 and 0000 are counted but not returned.
  EXPECT_NE(std::string::npos, body.find("<TotalMatches>5002</TotalMatches>")) << body.substr(0, 400);
  EXPECT_NE(std::string::npos, body.find("&lt;dc:title&gt;4999 &amp;lt;&amp;amp;&amp;gt;.mp4&lt;/dc:title&gt;"));
  EXPECT_EQ(std::string::npos, body.find("<dc:title>"));
}

TEST_F(Library, ChangeUnderTheFolderIndexesAgainWithNewSaltAndUpdateId) {
  ASSERT_TRUE(settle());
  string salt = lib().salt;
  string path, mime;
  // In descending order "sub" is item 1 and "a & b.mp4" is item 2, which explains the three ids
  // tried here.
  ASSERT_EQ(int(upnp::MEDIA_FOUND), upnp::mediaItem(*ifs, 3, salt, 2, path, mime));
  EXPECT_EQ(string("video/mp4"), mime);
  EXPECT_EQ(int(upnp::MEDIA_NOT_FOUND), upnp::mediaItem(*ifs, 3, salt, 1, path, mime));  // a directory
  EXPECT_EQ(int(upnp::MEDIA_NOT_FOUND), upnp::mediaItem(*ifs, 3, salt, 3, path, mime));  // past the end
  EXPECT_EQ(1u, lib().updateId);

  // The new file lies one level down, so the watch has to cover subdirectories and not just the
  // folder itself.
  testFile("sub/new.mp4");
  // settle() would not do here: the library is idle until the loop has read the change event, so
  // it could return before anything happened. The changed updateId is the reliable sign.
  for (int i = 0; i < 500 && lib().updateId == 1; ++i) loop->runner().runOnce(10);
  ASSERT_EQ(2u, lib().updateId);
  ASSERT_TRUE(settle());
  EXPECT_NE(salt, lib().salt);
  // An item URL made before the new index is refused for its salt, with a code of its own,
  // although id 2 was valid under it.
  EXPECT_EQ(int(upnp::MEDIA_BAD_SALT), upnp::mediaItem(*ifs, 3, salt, 2, path, mime));
  EXPECT_EQ(string("2"), lib().contentDirectory->variables["SystemUpdateID"].value());

  // Removing the watches gives IN_IGNORED events only: no further re-index.
  upnp::resetLibrary(lib());
  // Twenty rounds give late events the time to start another index if they were going to.
  for (int i = 0; i < 20; ++i) loop->runner().runOnce(10);
  EXPECT_EQ(2u, lib().updateId);
}

TEST_F(Library, FolderOutsideTheUserAreaIsAWrongPath) {
  upnp::destroyMediaServers(*ifs);
  // Three steps up from flash/rw/disk reach the root directory of the test, so this path leaves
  // the user area.
  ifs->mediaConfigs[3].path = "../../../etc";
  upnp::buildMediaServers(*ifs);
  EXPECT_EQ(string("Wrong path"), ifs->media[3].status);
  // A refused path starts no indexing, so there is nothing to wait for.
  EXPECT_FALSE(lib().busy);
  // With an empty tree even the root is unknown.
  EXPECT_NE(std::string::npos, soapBrowse("0", "BrowseMetadata").find("<errorCode>501</errorCode>"));
}

}  // namespace

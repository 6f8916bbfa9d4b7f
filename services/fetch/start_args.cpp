/*
 * Turns a start request into a TaskSpec, or into the text of the first check that fails, which
 * leaves the spec partly filled. buildSpec() settles the options, then parses the URL and merges
 * the separate fields into it: a field may fill a gap or repeat a value, but not contradict it.
 * The checks on the scheme, the choice of the local file and the memory limit come after the merge
 * because they read its result.
 */
#include "services/fetch/start_args.h"

#include "core/iostream.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/local_path.h"

namespace fetch {

// Looked up inside the kAddrRecord message, not in the request itself.
static const zl::addr6_id kAddrRecordV6(0xfeff21);
static const zl::be32_id kAddrRecordV4(0xfeff20);
static const zl::u32_id kAddrRecordLinkLocal(0xfeff22);
static const zl::u32_id kAddrRecordVrf(0xfeff23);

static const zl::message_id kAddrRecord(1);
static const zl::be32_id kAddr(2);
static const zl::u32_id kPort(3);
static const zl::u32_id kMode(4);
static const zl::bool_id kUpload(5);
static const zl::string_id kUser(6);
static const zl::string_id kPassword(7);
static const zl::string_id kHost(8);
static const zl::bool_id kKeepFile(9);
static const zl::bool_id kAscii(10);
static const zl::string_id kUrl(11);
static const zl::string_id kDst(12);
static const zl::u32_id kCheckCertificate(13);
static const zl::u32_id kMemLimit(16);
static const zl::be32_id kSrc4(19);
static const zl::addr6_id kSrc6(20);
static const zl::u32_id kOutput(21);
static const zl::string_id kSrc(22);
static const zl::bool_id kStreamSize(25);
static const zl::u32_id kCertificate(27);

// The request's mode number indexes this table, so the order is fixed, and the bound of 5 in
// buildSpec() has to follow its length.
static const char* const kModes[] = {"http", "ftp", "sftp", "tftp", "https"};

// Merges a separate field into the URL's part.
static bool mergeText(string& part, const string& field) {
  // An empty part takes the field. Otherwise both must be equal, so an empty field against "bob"
  // is a conflict.
  if (part.empty()) {
    part = field;
    return true;
  }
  return part == field;
}

static bool parseAddress(const string& text, IPAddr6* out) {
  IPAddr v4;
  if (v4.fromStr(text.c_str(), text.size())) {
    out->setIPv4(v4.addr);
    return true;
  }
  return out->fromStr(text.c_str(), text.size());
}

string buildSpec(const zl::message& req, unsigned cmd, TaskSpec* spec) {
  spec->cmd = cmd;
  // Options.
  bool upload = req.get(kUpload, false);
  bool inMemory = cmd == CMD_START_RAM;
  bool keepFile = req.get(kKeepFile, true);
  if (cmd == CMD_START_RAM || cmd == CMD_START_STREAM) keepFile = false;
  bool headers = false;
  // 0 asks for no file, 1 for a file, 2 for memory and 3 for memory with headers; other values
  // change nothing. Sending the keep-file field as well is refused even if the two agree.
  if (req.has(kOutput)) {
    if (upload) return "'output' option can only be used for download";
    unsigned o = req.get(kOutput, 0);
    if (o == 0) {
      keepFile = false;
    } else if (o == 1) {
      keepFile = true;
    } else if (o == 2 || o == 3) {
      inMemory = true;
      keepFile = false;
      headers = o == 3;
    }
    if (req.has(kKeepFile)) return "please use 'output' option";
  }
  if (cmd == CMD_START_STREAM || inMemory) {
    if (upload) return "only download to RAM possible";
    if (cmd == CMD_START_STREAM && spec->streamFd < 0) return "stream needs fd";
  }

  // The URL and the separate fields.
  http::Uri& u = spec->uri;
  if (req.has(kUrl)) {
    string url = req.get(kUrl, string());
    if (!u.parse(url)) {
      if (!url.empty()) return string("invalid URL: ") + u.error();
      // An empty URL says nothing; the fields may still say it all.
      u = http::Uri();
    }
    // Clearing the path lets the remote path field fill it. A URL that stops at the host name
    // accepts "a.bin" from the field, while one with a trailing slash keeps "/" and conflicts with
    // it.
    if (u.path == "/" && url.size() > 0 && url.back() != '/') u.path.clear();
  }
  // A literal address moves out of the host, so that a host left here is a name; the address is
  // compared with the request's own further down.
  IPAddr6 hostAddr{};
  if (!u.host.empty() && u.hostAddress(&hostAddr)) {
    spec->hasAddr = true;
    spec->addr = hostAddr;
    u.host.clear();
  }
  if (req.has(kMode)) {
    unsigned m = req.get(kMode, 0);
    // Numbers from 5 up are ignored, which ends in "Mode not specified" unless the URL has a
    // scheme.
    if (m < 5 && !mergeText(u.scheme, string(kModes[m]))) return "Conflicting modes provided in URI and parameter";
  }
  if (req.has(kUser) && !mergeText(u.user, req.get(kUser, string())))
    return "Conflicting usernames provided in URI and parameter";
  if (req.has(kPassword)) {
    string p = req.get(kPassword, string());
    // mergeText() would treat an empty password as not given; hasPassword tells the two apart.
    if (u.hasPassword && u.password != p) return "Conflicting passwords provided in URI and parameter";
    u.password = p;
    u.hasPassword = true;
  }
  if (req.has(kHost)) {
    string h = req.get(kHost, string());
    IPAddr6 a{};
    if (parseAddress(h, &a)) return "Please specify server IP address to 'address' parameter instead of 'host'";
    if (!mergeText(u.host, h)) return "Conflicting hostnames provided in URI and parameter";
  }
  // The remote path is an upload's destination and a download's source; the local path further
  // down uses the opposite key.
  const zl::string_id remoteKey = upload ? kDst : kSrc;
  if (req.has(remoteKey) && !mergeText(u.path, req.get(remoteKey, string())))
    return "Conflicting remote paths provided in URI and parameter";
  if (req.get(kPort, 0) != 0) {
    unsigned p = req.get(kPort, 0);
    // Checked before the cast to 16 bits, which would turn 65558 into 22.
    if (p > 65535) return "Conflicting ports provided in URI and parameter";
    if (u.port != 0 && u.port != p) return "Conflicting ports provided in URI and parameter";
    u.port = uint16_t(p);
  }
  bool haveAddr = false;
  IPAddr6 addr{};
  // The record wins over the plain IPv4 field even when it holds no address, and it alone supplies
  // linkLocalId and vrf.
  if (const zl::message* rec = req.find(kAddrRecord)) {
    if (rec->has(kAddrRecordV4)) {
      addr.setIPv4(rec->get(kAddrRecordV4, 0));
      haveAddr = true;
    } else if (rec->has(kAddrRecordV6)) {
      addr = rec->get(kAddrRecordV6, IPAddr6());
      haveAddr = true;
    }
    spec->linkLocalId = rec->get(kAddrRecordLinkLocal, 0);
    spec->vrf = rec->get(kAddrRecordVrf, 0);
  } else if (req.has(kAddr)) {
    addr.setIPv4(req.get(kAddr, 0));
    haveAddr = true;
  }
  if (haveAddr) {
    if (spec->hasAddr && !(spec->addr == addr)) return "Conflicting IP addresses provided in URI and parameter";
    spec->hasAddr = true;
    spec->addr = addr;
  }
  if (u.scheme.empty()) return "Mode not specified";
  if (upload && u.scheme != "ftp" && u.scheme != "sftp") return "only [s]ftp modes support upload";
  if (!spec->hasAddr && u.host.empty()) return "Please provide IP address or host";

  // Source address.
  if (req.has(kSrc4)) {
    spec->src.setIPv4(req.get(kSrc4, 0));
    spec->hasSrc = true;
  } else if (req.has(kSrc6)) {
    spec->src = req.get(kSrc6, IPAddr6());
    spec->hasSrc = true;
  }
  if (spec->hasSrc && u.scheme != "http" && u.scheme != "https" && u.scheme != "sftp")
    return "only http[s]/sftp supports src-address";

  // The local file.
  if ((!upload && keepFile) || upload) {
    string local = req.get(upload ? kSrc : kDst, string());
    // The raw command takes the path as given. With no directory descriptor set, openOutput()
    // opens it by name instead of using a temporary file.
    if (cmd == CMD_START_RAW) {
      spec->localPath = local;
    } else {
      string err;
      uint32_t policy = req.get(SYS_POLICY, 0xffffffffu);
      LocalFile lf;
      if (!chooseLocalFile(local, u.path, !upload, policy, &lf, &err)) return err;
      // The descriptors move into the spec, which owns them from here on.
      spec->localPath = lf.path;
      spec->localDir = static_cast<OwnedFd&&>(lf.dir);
      spec->localName = lf.name;
      spec->sourceFd = static_cast<OwnedFd&&>(lf.source);
    }
  } else {
    spec->localPath = "/dev/null";
  }

  if (u.scheme == "tftp" && spec->linkLocalId != 0) return "tftp doesn't support link local interface";
  if (headers && u.scheme != "http" && u.scheme != "https") return "only http[s] support output with headers";
  // A check-certificate value of 0 passes with other schemes, but the mere presence of the
  // certificate field does not.
  if (u.scheme != "https" && (req.get(kCheckCertificate, 0) != 0 || req.has(kCertificate)))
    return "certificate and check-certificate parameters are allowed only in HTTPS mode";

  // The in-memory limit.
  if (cmd == CMD_START_STREAM) {
    spec->memLimit = req.get(kMemLimit, 0xffffffffu);
  } else {
    uint32_t limit = headers ? 20480 : 64512;
    if (cmd == CMD_START_RAM) {
      // Without the field the RAM command fetches 128 bytes; a request for 100000 is cut to 64512,
      // or to 20480 with headers. A plain start with output to memory does not read the field.
      uint32_t asked = req.get(kMemLimit, 128);
      if (asked < limit) limit = asked;
    }
    spec->memLimit = limit;
  }

  spec->download = !upload;
  spec->inMemory = inMemory;
  spec->headers = headers;
  spec->ascii = req.get(kAscii, false);
  spec->streamSize = req.get(kStreamSize, false);
  // Kept for later: Get::done() replies to this request, and SftpTask::start() takes the user from
  // it.
  spec->request = req;
  return string();
}

void printSpec(const TaskSpec& s) {
  const http::Uri& u = s.uri;
  cout << "download: " << (s.download ? 1 : 0) << endl;
  cout << "ram: " << (s.inMemory ? 1 : 0) << endl;
  cout << "uri: [schema: " << u.scheme << ", host: " << u.host << ", port: " << unsigned(u.port)
       << ", path: " << u.path << ", user: " << u.user << ", pass: "
       << (u.hasPassword ? "<hidden>" : "<no password>") << "]" << endl;
  cout << "addr: " << (s.hasAddr ? s.addr.str(true) : string()) << endl;
  cout << "srcaddr: " << (s.hasSrc ? s.src.str(true) : string()) << endl;
  cout << "vrf: " << s.vrf << endl;
  cout << "ll_dev_id: " << s.linkLocalId << endl;
  cout << "headers: " << (s.headers ? 1 : 0) << endl;
  cout << "local_path: " << s.localPath << endl;
  cout << "stream_fd: " << s.streamFd << endl;
  cout << "add_stream_size: " << (s.streamSize ? 1 : 0) << endl;
  cout << "to_fetch: " << s.memLimit << endl;
}

}  // namespace fetch

/*
 * Carries out one HTTP or HTTPS transfer through callbacks of an HttpClient. start() may first
 * wait for a device lookup; begin() then turns the request message into client options, headers
 * and a method call. From there the client drives onState(), onData() or moveBody(), and at the
 * end onResult(). The first body bytes, by either route, pass through beginBody(), which opens the
 * output once, guarded by gotData_. Each of these callbacks asks ended() before acting, since an
 * earlier step may have finished or failed the task.
 */
#include "services/fetch/http_task.h"

#include "core/iostream.h"
#include "platform/qmsg/errors.h"
#include "platform/qmsg/handler.h"
#include "platform/qmsg/keys.h"
#include "services/fetch/devlookup.h"
#include "services/fetch/text.h"

namespace fetch {

// Fields read from spec.request in begin(); the numbers and types must match what callers send.
static const zl::u32_id kCertificate(27);
static const zl::u32_id kCheckCertificate(13);
static const zl::string_id kBody(14);
static const zl::u32_id kMethod(18);
static const zl::string_array_id kHeaders(24);
static const zl::u32_id kAuthScheme(26);
static const zl::u32_id kEncoding(28);


HttpTask::HttpTask(zl::Handler* owner, TaskSpec&& s)
    : Get(owner, static_cast<TaskSpec&&>(s)), client_(owner) {}

HttpTask::~HttpTask() {
  // Done here because client_ is already gone when the base destructor runs, and virtual calls
  // from there no longer reach this class's cleanup().
  endBeforeDestroy();
}

void HttpTask::cleanup() {
  if (devPost_ != 0xffffffffu) owner()->cancelPost(devPost_);
  devPost_ = 0xffffffffu;
  client_.cancel();
}

void HttpTask::start() {
  if (spec.linkLocalId == 0) {
    begin();
    return;
  }
  devPost_ = lookupDevice(owner(), spec.linkLocalId, [this](unsigned dev, const string& err) {
    // The post has run, so its id is dropped and cleanup() will not cancel it later.
    devPost_ = 0xffffffffu;
    if (!err.empty()) {
      cout << "devid: " << err << endl;
      failed(err);
      return;
    }
    client_.options().linkDevice = dev;
    begin();
  });
}

void HttpTask::begin() {
  const zl::message& req = spec.request;
  http::HttpClientOptions& o = client_.options();
  // The task's own inactivity check (10 s) ends a silent transfer; the
  // client's bound stays behind it so that the check's text is the one seen.
  o.timeoutMs = 20000;
  o.totalTimeoutMs = 0;  // a large download takes as long as it takes
  o.bodyLimit = 0;       // bodies of any size stream through onData
  o.keepAlive = false;
  o.vrf = int(spec.vrf);
  if (spec.hasAddr) client_.setTarget(spec.addr);
  o.source = spec.hasSrc ? spec.src : IPAddr6{};
  http::TlsOptions& tls = client_.tls();
  tls.certificate = req.get(kCertificate, 0);
  tls.verify = req.get(kCheckCertificate, 0) != 0;
  tls.checkName = tls.verify;

  if (req.has(kAuthScheme) || !spec.uri.user.empty() || spec.uri.hasPassword) {
    auth_.add(req.get(kAuthScheme, 0) != 0 ? http::HttpAuthMngr::PREEMPTIVE_BASIC : http::HttpAuthMngr::ON_CHALLENGE,
              spec.uri.user, spec.uri.password);
    client_.setAuth(&auth_);
  }

  http::HttpRequest hr;
  string scheme = spec.uri.scheme;
  string host = spec.uri.host;
  // An IPv6 literal needs brackets, or its colons would run into the port: host 2001:db8::1, port
  // 8080 and path "a" give "[2001:db8::1]:8080/a" after the scheme. Port 0 leaves the port out.
  if (host.empty()) {
    IPAddr6 a = spec.addr;
    host = a.isIPv4() ? a.str(true) : "[" + a.str(false) + "]";
  } else if (findChar(host, ':') >= 0) {
    host = "[" + host + "]";
  }
  string path = spec.uri.path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  string url = scheme + "://" + host;
  if (spec.uri.port) url += ":" + to_string(unsigned(spec.uri.port));
  url += path;
  if (!hr.uri.parse(url)) {
    failed("invalid url");
    return;
  }
  // Credentials go through auth_ alone, so none may stay in the request's own address.
  hr.uri.user.clear();
  hr.uri.password.clear();

  if (const vector<string>* hs = req.find(kHeaders)) {
    for (const string& h : *hs) {
      int colon = findChar(h, ':');
      if (colon < 0) {
        failed("invalid http-header-field, does not contain colon");
        return;
      }
      string name = h.substr(0, unsigned(colon));
      string value = h.substr(unsigned(colon) + 1);
      // The whole line is checked, value included, because a line break in it would start another
      // header line on the wire.
      for (char c : h) {
        if (c == '\r' || c == '\n' || c == '\0') {
          failed("invalid http-header-field");
          return;
        }
      }
      if (!http::HttpHeaders::validName(name)) {
        failed("invalid http-header-field");
        return;
      }
      cout << "add header: " << name << endl;
      hr.headers.addHeader(name, value, true);
    }
  }
  unsigned encoding = req.get(kEncoding, 0);
  if (encoding > 1) {
    failed("Unknown content encoding provided");
    return;
  }
  string body = req.get(kBody, string());
  if (!body.empty()) hr.headers.addHeader("Content-Type", "application/x-www-form-urlencoded", true);

  client_.setStateCallback([this](unsigned s) { onState(s); });
  client_.setDataCallback([this](const char* p, unsigned n) { return onData(p, n); });
  client_.setResultCallback([this](const http::HttpResponse& r) { onResult(r); });
  // A plain body for a file goes from the socket to the file in the kernel.
  client_.setBodyMover([this](int fd, uint64_t max) { return moveBody(fd, max); });

  unsigned method = req.get(kMethod, 0);
  switch (method) {
    case 1: client_.get(hr); break;
    case 2: client_.post(hr, body, encoding); break;
    case 3: client_.put(hr, body, encoding); break;
    case 4: client_.del(hr); break;
    case 5: client_.head(hr); break;
    case 6: client_.patch(hr, body, encoding); break;
    // Method 0, which an absent field gives, and unknown numbers are decided by the body: GET
    // without one, POST with one.
    default:
      if (body.empty())
        client_.get(hr);
      else
        client_.post(hr, body, encoding);
  }
}

void HttpTask::onState(unsigned s) {
  touch();
  if (ended()) return;
  // The status only moves forward: a connection made after data began leaves S_DOWNLOADING as it
  // is.
  if (s == http::STATE_CONNECTING && status < S_CONNECTING) status = S_CONNECTING;
  if (s == http::STATE_RECEIVING && status < S_DOWNLOADING) status = S_DOWNLOADING;
}

bool HttpTask::beginBody() {
  if (gotData_) return true;
  // Set before the output is opened, so that the headers are copied and openOutput() is tried only
  // once per task.
  gotData_ = true;
  const http::HttpHeaders& h = client_.responseHeaders();
  if (spec.headers) {
    for (const http::HttpHeader& e : h) {
      headerNames.push_back(e.name);
      headerValues.push_back(e.value);
    }
  }
  int64_t len = client_.contentLength();
  // All ones stands for an unknown size, also used for a length of 0; the space check below and
  // the poll reply both skip it.
  total = len > 0 ? uint64_t(len) : ~uint64_t(0);
  if (!openOutput()) return false;
  if (total != ~uint64_t(0) && total > spaceLimit) {
    failed("cannot download: file too large, no space left on disk");
    return false;
  }
  return true;
}

bool HttpTask::onData(const char* p, unsigned n) {
  touch();
  if (ended()) return false;
  // Only a successful response has content; the body of any other status
  // (an error page) is no part of the file.
  if (client_.status() < 200 || client_.status() > 299) return true;
  if (!beginBody()) return false;
  write(p, n);
  // Asked again, since the task may have ended during write().
  return !ended();
}

// Returns -1 when the task is over or its output could not be begun, and -2 when the task goes on
// but these bytes cannot take this route: they belong to an error page, or the output does not
// accept a direct move. onData() handles both of those cases.
long HttpTask::moveBody(int fd, uint64_t max) {
  if (ended()) return -1;
  if (client_.status() < 200 || client_.status() > 299) return -2;
  if (!beginBody()) return -1;
  if (!canMoveFromSocket()) return -2;
  touch();
  return moveFromSocket(fd, max);
}

void HttpTask::onResult(const http::HttpResponse& r) {
  touch();
  if (ended()) return;
  if (r.failed) {
    failed(r.error);
    return;
  }
  if (r.status >= 200 && r.status <= 299) {
    if (!gotData_) {
      // An empty body still makes an (empty) output.
      const http::HttpHeaders& h = r.headers;
      if (spec.headers) {
        for (const http::HttpHeader& e : h) {
          headerNames.push_back(e.name);
          headerValues.push_back(e.value);
        }
      }
      gotData_ = true;
      if (!openOutput()) return;
    }
    finish();
    return;
  }
  string text = "Fetch failed with status " + to_string(r.status);
  // The log text leaves the cookies out: for a 302 with Location "/new" and cookie "a=1", text
  // holds both but logText only the Location.
  string logText = text;
  unsigned s = r.status;
  if (s == 301 || s == 302 || s == 303 || s == 305 || s == 307) {
    string loc;
    string more;
    string logMore;
    if (r.headers.findHeader("Location", &loc)) {
      more += "Location: \"" + loc + "\"";
      logMore = more;
    }
    for (const string& c : r.headers.getHeaders("Set-Cookie")) more += " Set-cookie: \"" + c + "\"";
    text += " (" + more + ")";
    logText += " (" + logMore + ")";
  }
  failed(text, logText);
}

void HttpTask::pauseInput() { client_.pauseReading(); }

void HttpTask::resumeInput() { client_.resumeReading(); }

}  // namespace fetch

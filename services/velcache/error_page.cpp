// The proxy's own answers: the error page made from the template.
#include <stdio.h>
#include <sys/stat.h>

#include "core/iostream.h"
#include "services/velcache/error_template.h"
#include "services/velcache/http_date.h"
#include "services/velcache/proxy.h"
#include "services/velcache/user_files.h"

namespace {

// In bytes, 100 * 1024: a template of exactly 102400 bytes is still used, one byte more is not.
const long MAX_TEMPLATE = 102400;

// Read anew for each error page, so an edit shows on the next one. A file that cannot be opened
// gives the built-in page; an empty file gives an empty body.
string readTemplate() {
  string path = userFileDir() + "error.html";
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return builtinErrorTemplate();
  string text;
  char buf[8192];
  size_t n;
  bool tooBig = false;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (text.size() + n > size_t(MAX_TEMPLATE)) {
      tooBig = true;
      break;
    }
    text.append(buf, unsigned(n));
  }
  fclose(f);
  if (tooBig) {
    cerr << "custom error HTML template exceeds 100K, ignoring " << path << endl;
    return builtinErrorTemplate();
  }
  return text;
}

void addVar(vector<TemplateVar>& vars, const char* name, const string& value) {
  TemplateVar v;
  v.name = name;
  v.value = value;
  vars.push_back(std::move(v));
}

}  // namespace

string Proxy::pageFooter(const ClientConn* c) const {
  return "<br clear=\"all\"/><hr noshade size=\"1px\"/>\r\n<address>Generated " + formatHttpDate(now) + " by " +
         htmlEscape(c->listener ? c->listener->address : string()) + " (Belvanti HttpProxy)</address>";
}

// The port is shown only when it is not the scheme's own: 8080 with HTTP adds ":8080", 21 with FTP
// adds nothing. The result is not HTML-escaped.
string Proxy::requestUrl(const ClientConn* c) const {
  const ProxyRequest& r = c->req;
  if (r.method == "CONNECT") return r.uri;
  bool ftp = r.protocol == PROTO_FTP;
  string url = (ftp ? "ftp://" : "http://") + c->host;
  if (c->port != (ftp ? 21 : 80)) url += ":" + to_string(unsigned(c->port));
  url += c->path;
  return url;
}

// The error text goes into the page as HTML, so a caller with text from outside must escape it
// first, as ftpFail() does.
void Proxy::answer(ClientConn* c, unsigned status, const string& error) {
  if (c->dead) return;
  // The origin cannot be reached: a kept copy is better than an error.
  if ((status == 502 || status == 504) && cacheServeStale(c)) return;
  if (c->peer) {
    ServerConn* s = c->peer;
    unpair(c);
    destroy(s);
  }
  vector<TemplateVar> vars;
  addVar(vars, "admin", htmlEscape(cfg.admin));
  addVar(vars, "error", error);
  addVar(vars, "signature", pageFooter(c));
  addVar(vars, "status", string(reasonPhrase(status)));
  addVar(vars, "url", htmlEscape(c->host.empty() ? c->req.uri : requestUrl(c)));
  addVar(vars, "else", string());
  // A branch that was shown runs into its "$(endif)", which expandTemplate() looks up like a
  // variable; the empty value keeps it out of the page and off the error stream.
  addVar(vars, "endif", string());
  c->own.generate(PROTO_HTTP10, status, now);
  c->ownBody = expandTemplate(readTemplate(), vars);
  c->ownBodyPos = 0;
  // Needs the size of the expanded body, so the template is expanded first.
  c->own.headers.set("Content-Length", to_string(c->ownBody.size()));
  c->own.parseHeader();
  c->own.compose();
  c->ownAnswer = true;
  c->flags |= CF_CLOSE_AFTER;
  // Relayed bytes still buffered must not follow this answer, and requests already queued are
  // dropped because the connection closes after it.
  c->ring.clear();
  c->pipelined.clear();
  c->state = WRITE_HEADER;
  updatePoll(c);
}

void Proxy::redirect(ClientConn* c, const string& location) {
  if (c->dead) return;
  if (c->peer) {
    ServerConn* s = c->peer;
    unpair(c);
    destroy(s);
  }
  c->own.generate(PROTO_HTTP10, 307, now);
  c->own.headers.add("Location", location);
  c->own.parseHeader();
  c->own.compose();
  // No body: nothing follows the composed header.
  c->ownBody.clear();
  c->ownBodyPos = 0;
  c->ownAnswer = true;
  c->flags |= CF_CLOSE_AFTER;
  c->ring.clear();
  c->pipelined.clear();
  c->state = WRITE_HEADER;
  updatePoll(c);
}

// First lines, composing and the cacheable tests of requests and responses.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/velcache/http_date.h"
#include "services/velcache/http_message.h"

void Message::appendHeaders(string& out) const {
  for (unsigned i = 0; i < headers.size(); ++i) {
    out.append("\r\n");
    out.append(headers[i].name);
    out.append(": ");
    out.append(headers[i].value);
  }
  out.append("\r\n\r\n");
}

void ProxyRequest::reset() {
  Message::reset();
  method.clear();
  uri.clear();
  user.clear();
  password.clear();
}

bool ProxyRequest::parseFirstLine(const string& line) {
  unsigned p = 0;
  while (p < line.size() && (line[p] == '\r' || line[p] == '\n')) ++p;
  vector<string> parts = string(line.c_str() + p).split(' ', 3);
  string proto;
  if (parts.size() == 3) {
    method = parts[0];
    uri = parts[1];
    proto = parts[2];
  } else if (parts.size() == 2 && parts[0] == "GET") {
    method = parts[0];
    uri = parts[1];
  } else {
    if (!parts.empty()) method = parts[0];
    return false;
  }
  if (uri.empty()) uri = "/";
  if (strncasecmp(uri.c_str(), "ftp://", 6) == 0)
    protocol = PROTO_FTP;
  else if (proto == "HTTP/1.1")
    protocol = PROTO_HTTP11;
  else if (proto == "HTTP/1.0")
    protocol = PROTO_HTTP10;
  else if (proto == "FTP")
    protocol = PROTO_FTP;
  else {
    protocol = PROTO_UNKNOWN;
    cout << "unknown protocol str: " << string_view(proto.c_str(), proto.size() < 10 ? proto.size() : 10) << endl;
  }
  if (method == "CONNECT") complete = true;
  return true;
}

bool ProxyRequest::cacheable() const {
  return method == "GET" && headers.find("Authorization") < 0 && !notStorable;
}

bool ProxyRequest::compose(const string& sendUri, const string& prefix) {
  string out;
  out.reserve(prefix.size() + 1000);
  out.append(prefix);
  out.append(method);
  out.append(" ");
  out.append(sendUri);
  out.append(" ");
  out.append(protocolName(protocol));
  appendHeaders(out);
  if (out.size() > MAX_COMPOSED) return false;
  headerText.swap(out);
  writePos = 0;
  return true;
}

void ProxyResponse::dropCacheFile() {
  if (cacheFd >= 0) {
    close(cacheFd);
    unlink(cacheTemp.c_str());
  }
  cacheFd = -1;
  cacheTemp.clear();
  cacheHex.clear();
  storing = false;
}

void ProxyResponse::reset() {
  dropCacheFile();
  Message::reset();
  status = 0;
  reason.clear();
}

bool ProxyResponse::parseFirstLine(const string& line) {
  vector<string> parts = line.split(' ', 3);
  if (parts.size() < 2) return false;
  const string& p = parts[0];
  if (p == "HTTP/1.1")
    protocol = PROTO_HTTP11;
  else if (p == "HTTP/1.0")
    protocol = PROTO_HTTP10;
  else if (strncmp(p.c_str(), "HTTP/", 5) == 0)
    protocol = PROTO_HTTP10;
  else
    return false;
  int code = atoi(parts[1].c_str());
  if (code < 100 || code > 999) return false;
  status = unsigned(code);
  meta.status = uint16_t(code);
  reason = parts.size() == 3 ? parts[2] : string(reasonPhrase(status));
  return true;
}

bool ProxyResponse::compose() {
  string out;
  out.reserve(1000);
  out.append(protocolName(protocol));
  out.append(" ");
  out.append(to_string(status));
  out.append(" ");
  out.append(reason);
  appendHeaders(out);
  if (out.size() > MAX_COMPOSED) return false;
  headerText.swap(out);
  writePos = 0;
  return true;
}

void ProxyResponse::generate(uint8_t proto, unsigned code, time_t now) {
  reset();
  protocol = proto;
  status = code;
  meta.status = uint16_t(code);
  reason = reasonPhrase(code);
  string date = formatHttpDate(now);
  headers.add("Content-Length", string("0"));
  headers.add("Content-Type", string("text/html"));
  headers.add("Date", date);
  headers.add("Expires", date);
  headers.add("Server", string("Belvanti HttpProxy"));
  headers.add("Connection", string("close"));
  if (code == 416) headers.add("Content-Range", string("*"));
  parseHeader();
}

/*
 * Converts requests and responses to bus messages and back. Headers travel as two parallel arrays
 * matched by index and the body as raw bytes, through helpers that both kinds share. The decoders
 * return false at the first bad field, when the output object may already be partly filled, so
 * callers must discard it then.
 */
#include "platform/qweb/servlet_message.h"

namespace web {

using namespace servlet_keys;

namespace {

void putHeaders(const Headers& h, zl::message& m) {
  vector<string>& names = m.ref(HEADER_NAMES);
  vector<string>& values = m.ref(HEADER_VALUES);
  for (const http::HttpHeader& f : h) {
    names.push_back(f.name);
    values.push_back(f.value);
  }
}

bool takeHeaders(const zl::message& m, Headers& h) {
  const vector<string>* names = m.find(HEADER_NAMES);
  const vector<string>* values = m.find(HEADER_VALUES);
  // A message with neither array simply has no headers; one array alone is refused.
  if (!names && !values) return true;
  if (!names || !values || names->size() != values->size()) return false;
  for (unsigned i = 0; i < names->size(); ++i)
    if (!h.addHeader((*names)[i], (*values)[i])) return false;
  return true;
}

void putBody(const string& body, zl::message& m) {
  // An empty body adds no field, and takeBody() reads the missing field as empty again.
  if (body.empty()) return;
  vector<unsigned char>& b = m.ref(BODY);
  b.resize(body.size());
  memcpy(b.data(), body.data(), body.size());
}

string takeBody(const zl::message& m) {
  const vector<unsigned char>* b = m.find(BODY);
  if (!b || b->empty()) return string();
  return string(reinterpret_cast<const char*>(b->data()), unsigned(b->size()));
}

}  // namespace

zl::message requestToMessage(const Request& req, unsigned clientPort) {
  zl::message m;
  m.set(SYS_CMD, unsigned(CMD_SERVLET_REQUEST));
  m.set(METHOD, req.method());
  m.set(TARGET, req.requestString());
  putHeaders(req.headers(), m);
  putBody(req.body(), m);
  m.set(CLIENT, req.clientAddress());
  if (clientPort) m.set(CLIENT_PORT, clientPort);
  return m;
}

bool requestFromMessage(const zl::message& m, Request& req) {
  const string* method = m.find(METHOD);
  const string* target = m.find(TARGET);
  if (!method || !target || method->empty() || target->empty() || (*target)[0] != '/') return false;
  // The cast matters where char is signed: byte 0xC3 would be negative and be refused as a control
  // character, but here it passes.
  for (char c : *target)
    if ((unsigned char)c <= 0x20 || c == 0x7f) return false;
  req.set(*method, *target);
  if (!takeHeaders(m, req.headers())) return false;
  req.setBody(takeBody(m));
  req.setClientAddress(m.get(CLIENT));
  return true;
}

zl::message responseToMessage(const Response& resp) {
  zl::message m;
  m.set(STATUS, resp.status());
  if (!resp.statusText().empty()) m.set(STATUS_TEXT, resp.statusText());
  putHeaders(resp.headers(), m);
  putBody(resp.body(), m);
  return m;
}

bool responseFromMessage(const zl::message& m, Response& resp) {
  unsigned st = m.get(STATUS, 0u);
  // An absent status reads as 0 and so fails the range check.
  if (st < 100 || st > 999) return false;
  string text = m.get(STATUS_TEXT);
  // A line break here would end the HTTP status line early and turn the rest into header text.
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  resp.setStatus(st, text);
  if (!takeHeaders(m, resp.headers())) return false;
  resp.setBody(takeBody(m));
  return true;
}

}  // namespace web

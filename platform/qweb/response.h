// web::Response: what a servlet answers: a status (200 by default) with an
// optional status text, headers and a body (text or binary bytes).
#pragma once

#include "core/string.h"
#include "platform/qweb/headers.h"

namespace web {

class Response {
 public:
  unsigned status() const { return status_; }
  // The status text ("" = the standard reason phrase of the code).
  const string& statusText() const { return text_; }
  void setStatus(unsigned code, const string& text = string()) {
    status_ = code;
    text_ = text;
  }
  // An error answer: the code, no text, and the body cleared.
  void sendError(unsigned code) {
    status_ = code;
    text_.clear();
    body_.clear();
  }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // Replaces the header (false for a bad name or a value with CR/LF).
  bool setHeader(const string& name, const string& value) { return headers_.setHeader(name, value); }
  bool addHeader(const string& name, const string& value) { return headers_.addHeader(name, value); }
  bool setContentType(const string& type) { return setHeader("Content-Type", type); }

  const string& body() const { return body_; }
  string& body() { return body_; }
  void setBody(const string& b) { body_ = b; }
  void write(const void* data, unsigned len) { body_.append(static_cast<const char*>(data), len); }
  void print(const string& text) { body_ += text; }
  void print(const char* text) { body_ += text; }

 private:
  unsigned status_ = 200;
  string text_;
  Headers headers_;
  string body_;
};

// "OK", "Not Found", ... ("" for a code without a standard phrase).
const char* reasonPhrase(unsigned code);

}  // namespace web

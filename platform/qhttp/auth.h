// http::HttpAuthMngr: credentials for HTTP authentication.
//
// add(scheme, user, password): scheme 1 sends Basic credentials with every
// request at once; scheme 0 answers a 401 challenge, with Digest (MD5,
// MD5-sess or SHA-256, qop "auth" or none) when the server offers it, else
// with Basic. One set of credentials; a later add replaces it.
#pragma once

#include "core/string.h"
#include "core/vector.h"

namespace http {

class HttpAuthMngr {
 public:
  enum : unsigned { ON_CHALLENGE = 0, PREEMPTIVE_BASIC = 1 };

  void add(unsigned scheme, const string& user, const string& password);
  bool empty() const { return !set_; }
  void clear();

  // The Authorization value to send before any challenge; "" for none.
  string preemptive() const;
  // The Authorization value answering a 401 whose WWW-Authenticate values are
  // `challenges`, for the request `method` `target`; false when none of them
  // can be answered.
  bool answer(const vector<string>& challenges, const string& method, const string& target, string* out);

  // "Basic " + base64(user ":" password).
  static string basicValue(const string& user, const string& password);

 private:
  bool set_ = false;
  unsigned scheme_ = 0;
  string user_;
  string password_;
  string lastNonce_;
  unsigned nonceCount_ = 0;
};

// Lower-case hexadecimal digest of `data` with "MD5" or "SHA-256"; "" for
// another name.
string hexDigest(const char* algorithm, const string& data);

}  // namespace http

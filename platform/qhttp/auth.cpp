/*
 * Turns one stored set of credentials into Authorization values. preemptive gives a Basic value
 * before any challenge, while answer parses the server's challenges and takes the first Digest one
 * it can serve, then the first Basic one. The last nonce and its use count are kept between calls,
 * so successive answers to the same server must come from the same object. Storing or clearing
 * credentials starts that count afresh.
 */
#include "platform/qhttp/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/qhttp/headers.h"
#include "platform/qmsg/util.h"

namespace http {

namespace {

struct Param {
  string name;
  string value;
};

// Parses `Scheme k=v, k="quoted \" v", ...` into the scheme and the pairs.
bool parseChallenge(const string& text, string* scheme, vector<Param>* params) {
  const char* p = text.data();
  unsigned n = text.size();
  unsigned i = 0;
  while (i < n && p[i] == ' ') ++i;
  unsigned s = i;
  while (i < n && p[i] != ' ') ++i;
  // Empty or blank text has no scheme and is refused.
  if (i == s) return false;
  scheme->assign(p + s, i - s);
  while (i < n) {
    while (i < n && (p[i] == ' ' || p[i] == ',' || p[i] == '\t')) ++i;
    if (i == n) break;
    unsigned ks = i;
    while (i < n && p[i] != '=' && p[i] != ' ' && p[i] != ',') ++i;
    Param pr;
    pr.name.assign(p + ks, i - ks);
    while (i < n && p[i] == ' ') ++i;
    if (i == n || p[i] != '=') {
      params->push_back(pr);  // token68 or a bare word
      continue;
    }
    ++i;
    while (i < n && p[i] == ' ') ++i;
    if (i < n && p[i] == '"') {
      ++i;
      while (i < n && p[i] != '"') {
        // A backslash is dropped and the character after it taken as it is, so a\"b in quotes
        // yields a"b and the inner quote does not end the value.
        if (p[i] == '\\' && i + 1 < n) ++i;
        pr.value.push_back(p[i]);
        ++i;
      }
      if (i == n) return false;  // unterminated quote
      ++i;
    } else {
      unsigned vs = i;
      while (i < n && p[i] != ',' && p[i] != ' ') ++i;
      pr.value.assign(p + vs, i - vs);
    }
    params->push_back(std::move(pr));
  }
  return true;
}

// The first match wins. A missing parameter and an empty one both give "", so callers cannot tell
// them apart.
string paramOf(const vector<Param>& ps, const char* name) {
  for (const Param& pr : ps)
    if (equalsNoCase(pr.name, name)) return pr.value;
  return string();
}

// A digest parameter value as a quoted string; false for text that cannot
// be quoted safely.
bool quoted(const string& v, string& out) {
  // The text is appended piece by piece, so after a false return out holds a partial value and the
  // caller must drop it. The value a"b becomes "a\"b".
  out += '"';
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace

string hexDigest(const char* algorithm, const string& data) {
  const EVP_MD* md = nullptr;
  if (strcmp(algorithm, "MD5") == 0) md = EVP_md5();
  if (strcmp(algorithm, "SHA-256") == 0) md = EVP_sha256();
  if (!md) return string();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // A failing digest also gives "", as an unknown name does.
  if (!EVP_Digest(data.data(), data.size(), out, &len, md, nullptr)) return string();
  static const char hex[] = "0123456789abcdef";
  string r;
  r.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af", so MD5 gives 32 characters and SHA-256 gives
    // 64.
    r.push_back(hex[out[i] >> 4]);
    r.push_back(hex[out[i] & 15]);
  }
  return r;
}

void HttpAuthMngr::add(unsigned scheme, const string& user, const string& password) {
  set_ = true;
  scheme_ = scheme;
  user_ = user;
  password_ = password;
  lastNonce_.clear();
  nonceCount_ = 0;
}

// scheme_ keeps its old value; with set_ false, neither preemptive nor answer looks at it.
void HttpAuthMngr::clear() {
  set_ = false;
  user_.clear();
  password_.clear();
  lastNonce_.clear();
  nonceCount_ = 0;
}

string HttpAuthMngr::basicValue(const string& user, const string& password) {
  string up = user;
  up += ":";
  up += password;
  return string("Basic ") + zl::base64Encode(up);
}

string HttpAuthMngr::preemptive() const {
  if (!set_ || scheme_ != PREEMPTIVE_BASIC) return string();
  return basicValue(user_, password_);
}

// A Digest challenge with no nonce, an unknown algorithm or no usable qop is passed over for the
// next one. Once one is chosen, a failing random source or a value that cannot be quoted ends the
// call with false, without trying Basic. out is written only on success.
bool HttpAuthMngr::answer(const vector<string>& challenges, const string& method, const string& target,
                          string* out) {
  if (!set_) return false;
  // Digest first: it does not show the password.
  for (const string& c : challenges) {
    string scheme;
    vector<Param> ps;
    if (!parseChallenge(c, &scheme, &ps) || !equalsNoCase(scheme, "Digest")) continue;
    string realm = paramOf(ps, "realm");
    string nonce = paramOf(ps, "nonce");
    string opaque = paramOf(ps, "opaque");
    string algo = paramOf(ps, "algorithm");
    string qops = paramOf(ps, "qop");
    if (nonce.empty()) continue;
    const char* hashName = "MD5";
    bool sess = false;
    if (algo.empty() || equalsNoCase(algo, "MD5")) {
    } else if (equalsNoCase(algo, "MD5-sess")) {
      sess = true;
    } else if (equalsNoCase(algo, "SHA-256")) {
      hashName = "SHA-256";
    } else if (equalsNoCase(algo, "SHA-256-sess")) {
      hashName = "SHA-256";
      sess = true;
    } else {
      continue;
    }
    bool useQop = !qops.empty();
    if (useQop && !listHasToken(qops, "auth")) continue;  // only auth-int offered
    // The count belongs to one nonce: a new nonce is sent with nc=00000001, and the same nonce
    // used again with nc=00000002.
    if (nonce != lastNonce_) {
      lastNonce_ = nonce;
      nonceCount_ = 0;
    }
    ++nonceCount_;
    // Eight hexadecimal digits and the closing NUL.
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", nonceCount_);
    unsigned char rnd[12];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return false;
    // The hash only turns 12 random bytes into printable text, of which the first 16 of 32
    // characters are kept.
    string cnonce = hexDigest("MD5", string(reinterpret_cast<const char*>(rnd), sizeof rnd)).substr(0, 16);

    string ha1 = hexDigest(hashName, user_ + ":" + realm + ":" + password_);
    if (sess) ha1 = hexDigest(hashName, ha1 + ":" + nonce + ":" + cnonce);
    string ha2 = hexDigest(hashName, method + ":" + target);
    string resp = useQop ? hexDigest(hashName, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                         : hexDigest(hashName, ha1 + ":" + nonce + ":" + ha2);
    string v = "Digest username=";
    if (!quoted(user_, v)) return false;
    v += ", realm=";
    if (!quoted(realm, v)) return false;
    v += ", nonce=";
    if (!quoted(nonce, v)) return false;
    v += ", uri=";
    if (!quoted(target, v)) return false;
    // The name goes back as the server spelled it, and only when it sent one; only the four names
    // accepted above reach this point.
    if (!algo.empty()) {
      v += ", algorithm=";
      v += algo;
    }
    v += ", response=\"";
    v += resp;
    v += "\"";
    if (!opaque.empty()) {
      v += ", opaque=";
      if (!quoted(opaque, v)) return false;
    }
    if (useQop) {
      v += ", qop=auth, nc=";
      v += nc;
      v += ", cnonce=\"";
      v += cnonce;
      v += "\"";
    }
    *out = v;
    return true;
  }
  // Reached only when no Digest challenge was chosen.
  for (const string& c : challenges) {
    string scheme;
    vector<Param> ps;
    if (parseChallenge(c, &scheme, &ps) && equalsNoCase(scheme, "Basic")) {
      *out = basicValue(user_, password_);
      return true;
    }
  }
  return false;
}

}  // namespace http

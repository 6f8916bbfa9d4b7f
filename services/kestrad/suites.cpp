// The cipher-suite table, suite names and the cipher-list parser.
#include <string.h>

#include "core/iostream.h"
#include "services/kestrad/include/qtls/tls.h"

namespace qtls {

namespace {

// Holds the suites the engine knows and turns cipher-list text into an ordered list of their ids.
// parseCipherList cuts the text at colons, and each element, a group word or a full suite name,
// reaches editSuiteList with its modifier. Exclusions are collected on the side and applied once
// at the end. Row order matters: a group word adds its suites in table order, so moving a row
// changes the order of the resulting list.
const CipherSuite kSuites[] = {
    {0x000A, KEX_RSA, AUTH_RSA, CIPHER_3DES, MODE_CBC, 192, MAC_SHA1},
    {0x001B, KEX_DH, AUTH_ANON, CIPHER_3DES, MODE_CBC, 192, MAC_SHA1},
    {0x002F, KEX_RSA, AUTH_RSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0x0033, KEX_DH, AUTH_RSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0x0034, KEX_DH, AUTH_ANON, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0x0035, KEX_RSA, AUTH_RSA, CIPHER_AES, MODE_CBC, 256, MAC_SHA1},
    {0x0039, KEX_DH, AUTH_RSA, CIPHER_AES, MODE_CBC, 256, MAC_SHA1},
    {0x003A, KEX_DH, AUTH_ANON, CIPHER_AES, MODE_CBC, 256, MAC_SHA1},
    {0x003C, KEX_RSA, AUTH_RSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA256},
    {0x006D, KEX_DH, AUTH_ANON, CIPHER_AES, MODE_CBC, 256, MAC_SHA256},
    {0x009D, KEX_RSA, AUTH_RSA, CIPHER_AES, MODE_GCM, 256, MAC_SHA384},
    {0x009E, KEX_DH, AUTH_RSA, CIPHER_AES, MODE_GCM, 128, MAC_SHA256},
    {0x009F, KEX_DH, AUTH_RSA, CIPHER_AES, MODE_GCM, 256, MAC_SHA384},
    {0xC009, KEX_ECDH, AUTH_ECDSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0xC00A, KEX_ECDH, AUTH_ECDSA, CIPHER_AES, MODE_CBC, 256, MAC_SHA1},
    {0xC013, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0xC014, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_CBC, 256, MAC_SHA1},
    {0xC018, KEX_ECDH, AUTH_ANON, CIPHER_AES, MODE_CBC, 128, MAC_SHA1},
    {0xC023, KEX_ECDH, AUTH_ECDSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA256},
    {0xC027, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_CBC, 128, MAC_SHA256},
    {0xC028, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_CBC, 256, MAC_SHA384},
    {0xC02B, KEX_ECDH, AUTH_ECDSA, CIPHER_AES, MODE_GCM, 128, MAC_SHA256},
    {0xC02C, KEX_ECDH, AUTH_ECDSA, CIPHER_AES, MODE_GCM, 256, MAC_SHA384},
    {0xC02F, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_GCM, 128, MAC_SHA256},
    {0xC030, KEX_ECDH, AUTH_RSA, CIPHER_AES, MODE_GCM, 256, MAC_SHA384},
};
const size_t kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);

// Splits text at sep; empty pieces are kept.
vector<string> split(const string& text, char sep) {
  vector<string> out;
  const char* p = text.data();
  const char* end = p + text.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p == sep) {
      out.push_back(string(start, p));
      start = p + 1;
    }
  }
  // The last piece has no separator after it. An empty text therefore gives one empty piece, never
  // an empty vector, which is why callers may read parts[0].
  out.push_back(string(start, end));
  return out;
}

bool eq(const string& s, const char* word) { return s.size() == strlen(word) && memcmp(s.data(), word, s.size()) == 0; }

// Applies the modifier to every row the predicate selects, in table order.
template <class Pred>
void applyToRows(vector<uint16_t>& list, int modifier, vector<uint16_t>& excluded, Pred pred) {
  for (size_t i = 0; i < kSuiteCount; ++i)
    if (pred(kSuites[i])) editSuiteList(list, kSuites[i].id, modifier, excluded);
}

enum ElementResult { ELEMENT_OK, ELEMENT_FAIL };

// One element with several parts; a skipped element is ELEMENT_OK.
ElementResult parseNamedSuite(const vector<string>& parts, int modifier, vector<uint16_t>& list,
                              vector<uint16_t>& excluded) {
  // i walks over the parts, and a name without a key exchange prefix keeps the RSA defaults.
  // "ECDHE-RSA-AES128-GCM-SHA256" takes two parts for ECDH and RSA, two for AES128 and GCM, one
  // for the hash, and selects 0xC02F; "AES128-SHA" starts at the cipher and selects 0x002F.
  // Running out of parts fails the whole list, whereas an unknown word only skips the element.
  size_t i = 0;
  int kex = KEX_RSA, auth = AUTH_RSA;
  const string& first = parts[0];
  if (eq(first, "ADH")) {
    kex = KEX_DH;
    auth = AUTH_ANON;
    ++i;
  } else if (eq(first, "AECDH")) {
    kex = KEX_ECDH;
    auth = AUTH_ANON;
    ++i;
  } else if (eq(first, "EDH") || eq(first, "DHE") || eq(first, "ECDHE") || eq(first, "EECDH")) {
    kex = (eq(first, "EDH") || eq(first, "DHE")) ? KEX_DH : KEX_ECDH;
    ++i;
    if (i >= parts.size()) return ELEMENT_FAIL;
    if (eq(parts[i], "RSA"))
      auth = AUTH_RSA;
    else if (eq(parts[i], "ECDSA"))
      auth = AUTH_ECDSA;
    else
      return ELEMENT_OK;
    ++i;
  } else if (eq(first, "ECDH") || eq(first, "DH") || eq(first, "EXP") || eq(first, "EXP1024") || eq(first, "PSK")) {
    // No table row belongs to these families, so a list that names them still parses.
    return ELEMENT_OK;
  }

  // Cipher part.
  if (i >= parts.size()) return ELEMENT_FAIL;
  // cipher and bits have no start value: both branches that go on set them, and the others return.
  // CBC is the default because suite names spell out only GCM.
  int cipher, mode = MODE_CBC, bits;
  if (eq(parts[i], "AES128") || eq(parts[i], "AES256")) {
    cipher = CIPHER_AES;
    bits = eq(parts[i], "AES128") ? 128 : 256;
    ++i;
    if (i >= parts.size()) return ELEMENT_FAIL;
    if (eq(parts[i], "GCM")) {
      mode = MODE_GCM;
      ++i;
    }
  } else if (eq(parts[i], "DES")) {
    ++i;
    if (i >= parts.size()) return ELEMENT_FAIL;
    if (!eq(parts[i], "CBC3")) return ELEMENT_OK;
    cipher = CIPHER_3DES;
    bits = 192;
    ++i;
  } else {
    return ELEMENT_OK;
  }

  // Hash part.
  if (i >= parts.size()) return ELEMENT_FAIL;
  int mac;
  if (eq(parts[i], "SHA"))
    mac = MAC_SHA1;
  else if (eq(parts[i], "SHA256"))
    mac = MAC_SHA256;
  else if (eq(parts[i], "SHA384"))
    mac = MAC_SHA384;
  else
    return ELEMENT_OK;

  // At most one row has a given combination, so the first match ends the search. A well-formed
  // name without a row, such as "ADH-AES128-SHA256", changes nothing and is no error.
  for (size_t r = 0; r < kSuiteCount; ++r) {
    const CipherSuite& s = kSuites[r];
    if (s.kex == kex && s.auth == auth && s.cipher == cipher && s.mode == mode && s.keyBits == bits && s.mac == mac) {
      editSuiteList(list, s.id, modifier, excluded);
      break;
    }
  }
  return ELEMENT_OK;
}

}  // namespace

const CipherSuite* cipherSuiteTable(size_t* count) {
  if (count) *count = kSuiteCount;
  return kSuites;
}

CipherSuite findCipherSuite(uint16_t id) {
  for (size_t i = 0; i < kSuiteCount; ++i)
    if (kSuites[i].id == id) return kSuites[i];
  // An unknown id gives a zeroed suite. No row has id 0, so callers can test for that.
  CipherSuite none = {};
  return none;
}

// Writes the form parseNamedSuite reads, so the name of a table row leads back to the same row.
// RSA key exchange gets no prefix: 0x009D becomes "AES256-GCM-SHA384", while 0xC02C becomes
// "ECDHE-ECDSA-AES256-GCM-SHA384".
string cipherSuiteName(const CipherSuite& s) {
  string name;
  if (s.kex == KEX_DH)
    name += s.auth == AUTH_ANON ? "ADH" : "DHE";
  else if (s.kex == KEX_ECDH)
    name += s.auth == AUTH_ANON ? "AECDH" : "ECDHE";
  if (s.kex == KEX_DH || s.kex == KEX_ECDH) {
    if (s.auth == AUTH_RSA)
      name += "-RSA";
    else if (s.auth == AUTH_ECDSA)
      name += "-ECDSA";
    name += "-";
  }
  if (s.cipher != CIPHER_AES)
    name += "DES-CBC3";
  else
    name += s.keyBits == 128 ? "AES128" : "AES256";
  if (s.mode == MODE_GCM) name += "-GCM";
  if (s.mac == MAC_SHA1)
    name += "-SHA";
  else if (s.mac == MAC_SHA256)
    name += "-SHA256";
  else if (s.mac == MAC_SHA384)
    name += "-SHA384";
  return name;
}

void editSuiteList(vector<uint16_t>& list, uint16_t id, int modifier, vector<uint16_t>& excluded) {
  uint16_t* found = nullptr;
  for (uint16_t& v : list)
    if (v == id) found = &v;
  switch (modifier) {
    case SUITE_ADD:
      // Adding skips an id already present, so the list holds no duplicates and the earlier place
      // wins.
      if (!found) list.push_back(id);
      break;
    // Leaves list alone; parseCipherList takes the id out at the end. So "!AES128-SHA:DEFAULT"
    // lacks 0x002F, but "-AES128-SHA:DEFAULT" has it, because the removal ran while the list was
    // still empty.
    case SUITE_EXCLUDE: {
      bool there = false;
      for (uint16_t v : excluded) there = there || v == id;
      if (!there) excluded.push_back(id);
      break;
    }
    case SUITE_REMOVE:
      if (found) list.erase(found);
      break;
    case SUITE_TO_END:
      if (found) {
        list.erase(found);
        // Pushes id, not *found, since the erase has made that pointer stale.
        list.push_back(id);
      }
      break;
  }
}

bool parseCipherList(const string& text, vector<uint16_t>& out) {
  cout << "ciphers: " << text << endl;
  // On a false return, out may hold the elements parsed so far, without the exclusions applied. A
  // true return can still leave it empty, for example when every element was skipped.
  out.clear();
  vector<uint16_t> excluded;
  vector<string> elements = split(text, ':');
  for (const string& el : elements) {
    // An empty element (two colons in a row, or an empty text) adds nothing.
    if (el.empty()) continue;
    int modifier = SUITE_ADD;
    string rest = el;
    if (el[0] == '!' || el[0] == '-' || el[0] == '+') {
      modifier = el[0] == '!' ? SUITE_EXCLUDE : el[0] == '-' ? SUITE_REMOVE : SUITE_TO_END;
      rest = string(el.data() + 1, el.size() - 1);
    }
    vector<string> parts = split(rest, '-');
    // A single part must be one of the group words below. A lone "AES128", or a modifier with
    // nothing after it, ends up as an unknown element and fails the list.
    if (parts.size() == 1) {
      const string& w = parts[0];
      if (eq(w, "ADH")) {
        applyToRows(out, modifier, excluded, [](const CipherSuite& s) {
          return s.kex == KEX_DH && s.auth == AUTH_ANON && s.cipher == CIPHER_AES;
        });
      } else if (eq(w, "AECDH")) {
        applyToRows(out, modifier, excluded, [](const CipherSuite& s) {
          return s.kex == KEX_ECDH && s.auth == AUTH_ANON && s.cipher == CIPHER_AES;
        });
      } else if (eq(w, "DEFAULT")) {
        // These three lead the list; the table pass then adds the other AES suites with
        // authentication behind them, starting with 0x002F, and passes over the three already
        // there. 3DES is left out and has to be named explicitly.
        editSuiteList(out, 0xC02B, modifier, excluded);
        editSuiteList(out, 0xC02F, modifier, excluded);
        editSuiteList(out, 0x009E, modifier, excluded);
        applyToRows(out, modifier, excluded,
                    [](const CipherSuite& s) { return s.auth != AUTH_ANON && s.cipher == CIPHER_AES; });
      } else if (eq(w, "EXP")) {
        // ignored
      } else {
        cout << "[ERR] cipherParse unkown element: " << el << endl;
        return false;
      }
      continue;
    }
    if (parseNamedSuite(parts, modifier, out, excluded) == ELEMENT_FAIL) {
      cout << "[ERR] cipherParse unkown element: " << el << endl;
      return false;
    }
  }
  // Runs after all elements, so an exclusion also covers suites that a later element added. One
  // erase per id is enough because out has no duplicates.
  for (uint16_t id : excluded) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == id) {
        out.erase(out.begin() + i);
        break;
      }
    }
  }
  return true;
}

}  // namespace qtls

// The suite table, suite names and the cipher-list syntax.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/kestrad/include/qtls/tls.h"

using namespace qtls;

namespace {

// Checks that cipher-list text becomes the right ordered list of suite ids, and that the suite
// table, the names and the parser agree with one another. Lists are compared element by element,
// so the order of the default list matters as much as its content, and two helpers derive the
// edited forms of it. One test feeds text to the parser, one drives the list editing underneath
// with small numbers, and the last goes from table row to name and back to the id.
const std::vector<uint16_t> kDefault = {0xC02B, 0xC02F, 0x009E, 0x002F, 0x0033, 0x0035, 0x0039,
                                        0x003C, 0x009D, 0x009F, 0xC009, 0xC00A, 0xC013, 0xC014,
                                        0xC023, 0xC027, 0xC028, 0xC02C, 0xC030};

// The list comes in by value, so kDefault stays unchanged for the other rows that start from it.
std::vector<uint16_t> without(std::vector<uint16_t> v, uint16_t id) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == id) v.erase(v.begin() + i);
  return v;
}

// Gives the expected order both for "-X:X" and for "+X": moving 0x002F leaves the rest in order
// and ends the list with 0xC030, 0x002F.
std::vector<uint16_t> movedToEnd(std::vector<uint16_t> v, uint16_t id) {
  v = without(v, id);
  v.push_back(id);
  return v;
}

// "!" outlasts later additions, which is why it works in front of DEFAULT too, while "-" lets a
// later entry add the suite again at the end.
TEST(CipherList, Syntax) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint16_t> ids;
  };
  // A row with ok true and no ids is text the parser accepts although it selects no suite. Rows
  // with ok false must be refused as a whole, as in "DEFAULT:BOGUS", where the first entry alone
  // would be fine.
  const Case cases[] = {
      {"DEFAULT", true, kDefault},
      {"DEFAULT:!AES128-SHA", true, without(kDefault, 0x002F)},
      {"!AES128-SHA:DEFAULT", true, without(kDefault, 0x002F)},
      {"DEFAULT:-AES128-SHA:AES128-SHA", true, movedToEnd(kDefault, 0x002F)},
      {"DEFAULT:+ECDHE-RSA-AES128-GCM-SHA256", true, movedToEnd(kDefault, 0xC02F)},
      {"+AES128-SHA:AES256-SHA", true, {0x0035}},  // move of an absent id does nothing
      {"AECDH:ADH", true, {0xC018, 0x0034, 0x003A, 0x006D}},
      {"ADH", true, {0x0034, 0x003A, 0x006D}},  // never 0x001B
      {"ADH-DES-CBC3-SHA", true, {0x001B}},
      {"DES-CBC3-SHA", true, {0x000A}},
      {"ECDH-RSA-AES128-SHA", true, {}},
      {"EXP", true, {}},
      {"RC4-SHA", true, {}},
      {"DHE-RSA-DES-CBC3-SHA", true, {}},  // well formed, no such row
      {"AES128-GCM-SHA256", true, {}},
      {"AES256-GCM-SHA384", true, {0x009D}},
      {"EDH-RSA-AES256-SHA:DHE-RSA-AES128-SHA", true, {0x0039, 0x0033}},
      {"EECDH-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256", true, {0xC02C, 0xC023}},
      {"DHE-PSK-AES128-SHA", true, {}},  // second part neither RSA nor ECDSA
      {"AES128-SHA-EXTRA", true, {0x002F}},  // parts after the hash are ignored
      {"AES128-SHA:AES128-SHA", true, {0x002F}},
      {"ADH-AES128-SHA:!ADH", true, {}},
      {"", true, {}},
      {"AES128-SHA::AES256-SHA", true, {0x002F, 0x0035}},
      {"AES128-GCM", false, {}},
      {"DHE-RSA-AES128", false, {}},
      {"AES128", false, {}},
      {"HIGH", false, {}},
      {"default", false, {}},  // case-sensitive
      {"DEFAULT:BOGUS", false, {}},
      {"DES", false, {}},
      {"DES-CBC3", false, {}},
      {"DHE", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vector<uint16_t> out;
    EXPECT_EQ(c.ok, parseCipherList(string(c.text), out));
    // After a refusal the content of out is not checked, so callers cannot count on it being
    // empty.
    if (c.ok) {
      EXPECT_EQ(c.ids, std::vector<uint16_t>(out.begin(), out.end()));
    }
  }
}

TEST(CipherList, EditSuiteList) {
  vector<uint16_t> list, excluded;
  editSuiteList(list, 1, SUITE_ADD, excluded);
  editSuiteList(list, 2, SUITE_ADD, excluded);
  // Adding an id that is already listed keeps its old place, so the list stays 1, 2.
  editSuiteList(list, 1, SUITE_ADD, excluded);
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), std::vector<uint16_t>(list.begin(), list.end()));
  editSuiteList(list, 1, SUITE_TO_END, excluded);
  EXPECT_EQ((std::vector<uint16_t>{2, 1}), std::vector<uint16_t>(list.begin(), list.end()));
  editSuiteList(list, 2, SUITE_REMOVE, excluded);
  // Removing the absent 3 changes nothing and does not record it as excluded; just the two
  // SUITE_EXCLUDE calls below do, and together they leave one entry.
  editSuiteList(list, 3, SUITE_REMOVE, excluded);
  editSuiteList(list, 3, SUITE_EXCLUDE, excluded);
  editSuiteList(list, 3, SUITE_EXCLUDE, excluded);
  EXPECT_EQ((std::vector<uint16_t>{1}), std::vector<uint16_t>(list.begin(), list.end()));
  EXPECT_EQ(1u, excluded.size());
}

TEST(Suites, TableAndNames) {
  size_t n;
  const CipherSuite* t = cipherSuiteTable(&n);
  // Fatal on a mismatch, because t[24] is read next.
  ASSERT_EQ(25u, n);
  EXPECT_EQ(0x000A, t[0].id);
  EXPECT_EQ(0xC030, t[24].id);
  struct {
    uint16_t id;
    const char* name;
  } names[] = {{0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"}, {0x0039, "DHE-RSA-AES256-SHA"},
               {0x002F, "AES128-SHA"},                  {0x000A, "DES-CBC3-SHA"},
               {0x006D, "ADH-AES256-SHA256"},           {0xC018, "AECDH-AES128-SHA"},
               {0x001B, "ADH-DES-CBC3-SHA"},            {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
               {0x009D, "AES256-GCM-SHA384"}};
  for (auto& c : names) EXPECT_EQ(c.name, std::string(cipherSuiteName(findCipherSuite(c.id)).c_str()));
  // Every name parses back to its own id.
  for (size_t i = 0; i < n; ++i) {
    vector<uint16_t> out;
    ASSERT_TRUE(parseCipherList(cipherSuiteName(t[i]), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(t[i].id, out[0]);
  }
  // An unknown id yields a row of zeros, so callers can test the id field for zero.
  CipherSuite none = findCipherSuite(0xC031);
  EXPECT_EQ(0, none.id + none.kex + none.auth + none.cipher + none.mode + none.keyBits + none.mac);
  EXPECT_EQ(0, findCipherSuite(0x00FF).id);  // the SCSV is not a suite
  CipherSuite s = findCipherSuite(0x009E);
  EXPECT_EQ(KEX_DH, s.kex);
  EXPECT_EQ(AUTH_RSA, s.auth);
  EXPECT_EQ(MODE_GCM, s.mode);
  EXPECT_EQ(128, s.keyBits);
  EXPECT_EQ(MAC_SHA256, s.mac);
}

}  // namespace

/*
 * Reads the market file afresh and returns its bytes up to the first newline or carriage return.
 */
#include "platform/qmsg/market_name.h"

#include "core/vector.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/util.h"

string getMarketName() {
  vector<unsigned char> raw = zl::readFile(zl::rootPath("/zelu/etc/market"));
  string name;
  for (unsigned char c : raw) {
    if (c == '\n' || c == '\r') break;
    name.push_back(char(c));
  }
  return name;
}

/*
 * Turns the device mode into a fixed 64-byte file form and back, and keeps the settings message in
 * a store of its own. save() and omxMode() meet at the same path: toBytes lays the value out for
 * writing, fromBytes rebuilds it after reading. Switches and features are reached by number
 * through range-checked methods. Saving the value does not touch the settings message, nor the
 * other way round.
 */
#include "platform/qmsg/devmode.h"

#include <string.h>

#include "core/vector.h"
#include "platform/qmsg/root.h"
#include "platform/qmsg/store.h"
#include "platform/qmsg/util.h"

namespace zl {

namespace {

const char kValuePath[] = "/ram/omxmode";
const char kMsgStore[] = "/zelu/store/omxmode";

enum : unsigned {
  OFF_FIRST = 0,
  OFF_FLAGGED = 1,
  OFF_SWITCHES = 2,
  OFF_NEXT = 19,
  OFF_SOFT = 20,
  OFF_NOPING = 21,
  OFF_COUNT = 24,
  OFF_FEATURES = 52,
};
// The 17 switches from byte 2 end just before byte 19; a changed switch range stops the build
// here.
static_assert(OFF_SWITCHES + (OMXMode::SWITCH_LAST - OMXMode::SWITCH_FIRST + 1) == OFF_NEXT, "layout");
static_assert(OFF_FEATURES + 12 == OMXMode::SIZE, "layout");

// Bytes are shifted out one by one, so the file is the same on hosts of either byte order: 0x0102
// in 4 bytes is 02 01 00 00.
void putLE(unsigned char* p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t getLE(const unsigned char* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

OMXMode::OMXMode() { memset(switches, 1, sizeof switches); }

OMXMode OMXMode::zero() {
  OMXMode m;
  // Only the switches need clearing; the other members already start at zero or at their fixed
  // value.
  memset(m.switches, 0, sizeof m.switches);
  return m;
}

void OMXMode::toBytes(unsigned char out[SIZE]) const {
  // Zeroes the bytes that no member fills.
  memset(out, 0, SIZE);
  out[OFF_FIRST] = first;
  out[OFF_FLAGGED] = flagged;
  memcpy(out + OFF_SWITCHES, switches, sizeof switches);
  out[OFF_NEXT] = next;
  out[OFF_SOFT] = softReboot;
  out[OFF_NOPING] = nopingReboot;
  putLE(out + OFF_COUNT, startCount, 8);
  for (unsigned w = 0; w < 3; ++w) putLE(out + OFF_FEATURES + 4 * w, features[w], 4);
}

OMXMode OMXMode::fromBytes(const unsigned char* data, unsigned len) {
  OMXMode m;
  unsigned char b[SIZE];
  // The defaults are laid out first and the given bytes go over them: 10 bytes set switches 12 to
  // 19 and leave 20 to 28 on.
  m.toBytes(b);
  if (data && len) memcpy(b, data, len < unsigned(SIZE) ? len : unsigned(SIZE));
  m.first = b[OFF_FIRST];
  m.flagged = b[OFF_FLAGGED];
  memcpy(m.switches, b + OFF_SWITCHES, sizeof m.switches);
  m.next = b[OFF_NEXT];
  m.softReboot = b[OFF_SOFT];
  m.nopingReboot = b[OFF_NOPING];
  m.startCount = getLE(b + OFF_COUNT, 8);
  for (unsigned w = 0; w < 3; ++w) m.features[w] = uint32_t(getLE(b + OFF_FEATURES + 4 * w, 4));
  return m;
}

unsigned char OMXMode::operator[](unsigned i) const {
  if (i >= unsigned(SIZE)) return 0;
  unsigned char b[SIZE];
  toBytes(b);
  return b[i];
}

bool OMXMode::switchOn(unsigned n) const {
  if (n < unsigned(SWITCH_FIRST) || n > unsigned(SWITCH_LAST)) return false;
  return switches[n - SWITCH_FIRST] != 0;
}

void OMXMode::setSwitch(unsigned n, bool on) {
  if (n < unsigned(SWITCH_FIRST) || n > unsigned(SWITCH_LAST)) return;
  switches[n - SWITCH_FIRST] = on ? 1 : 0;
}

bool OMXMode::hasFeature(unsigned n) const {
  if (n >= unsigned(FEATURES)) return false;
  // Feature 40 is bit 8 of word 1.
  return (features[n / 32] >> (n % 32)) & 1u;
}

void OMXMode::setFeature(unsigned n, bool on) {
  if (n >= unsigned(FEATURES)) return;
  if (on)
    features[n / 32] |= 1u << (n % 32);
  else
    features[n / 32] &= ~(1u << (n % 32));
}

bool OMXMode::save() const {
  unsigned char b[SIZE];
  toBytes(b);
  string path = rootPath(kValuePath);
  ensureParentDirs(path.c_str());
  return writeFile(path.c_str(), b, SIZE);
}

message OMXMode::loadMsg(bool* flag) {
  Store st(kMsgStore);
  bool ok = st.has(0) && !st.damaged();
  if (flag) *flag = ok;
  return st.get(0);
}

bool OMXMode::saveMsg(const message& msg) {
  Store st(kMsgStore);
  return st.set(0, msg);
}

// Reads the file on each call, so keep the result when several answers must agree.
OMXMode omxMode() {
  vector<unsigned char> raw = readFile(rootPath(kValuePath));
  return OMXMode::fromBytes(raw.data(), unsigned(raw.size()));
}

string getPackageArch() {
  vector<unsigned char> raw = readFile(rootPath("/zelu/etc/arch"));
  string arch;
  for (unsigned char c : raw) {
    if (c == '\n' || c == '\r') break;
    arch.push_back(char(c));
  }
  // An empty first line counts like a missing file.
  return arch.empty() ? string("x86") : arch;
}

}  // namespace zl

/*
 * Decides which features are offered from inputs gathered once, so that one run judges them all on
 * the same picture. decideFeatures walks the feature table and asks FeatureRules about its
 * records; the rules call each other by id and do not read the bitmap being filled, so the order
 * of the table does not change the result. FeatureRules holds only a reference, so the inputs must
 * outlive it.
 */
#include "tools/startguard/features.h"

#include <string.h>

#include "platform/qmsg/boarddata.h"
#include "platform/qmsg/feature_info.h"
#include "platform/qmsg/packages.h"
#include "platform/qmsg/util.h"
#include "tools/startguard/build_data.h"

namespace sg {

namespace {

// Pieces of text split at sep (an empty text is one empty piece).
vector<string> splitAt(const string& text, char sep) {
  vector<string> out;
  unsigned start = 0;
  // Going one step past the last character pushes the final piece too: "a/" gives "a" and "", and
  // the result has at least one piece for any text.
  for (unsigned i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(string(text.data() + start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

FeatureInputs FeatureInputs::read() {
  FeatureInputs in;
  in.board = getEnvBoardName();
  if (in.board.empty()) in.board = "0";
  in.deviceBoard = getBoardName();
  in.envBoard = zl::getBootEnv("board");
  in.hwOptions = uint32_t(getHwOptions());
  in.hypervisor = zl::cpuHypervisor();
  in.cpus = zl::getCpuCount();
  in.antennaSwitch = getDefconfParam("ExternalAntennaSwitch");
  in.simSlots = getDefconfParam("ModemSIMSlots");
  return in;
}

// For example, "2,a/b,usb/1-1;x" is cut to "2,a/b,usb/1-1", which gives bus {usb, 1-1} and slot
// {a, b} and qualifies. A bare "usb" fails for want of a second piece, while "platform" needs
// none.
bool simSlotsQualify(const string& text) {
  if (text.empty()) return false;
  string head = text;
  int semi = head.find(';');
  if (semi >= 0) head = head.substr(0, unsigned(semi));
  vector<string> fields = splitAt(head, ',');
  if (fields.size() != 3) return false;
  // The first field is the slot count; its value decides nothing here.
  vector<string> bus = splitAt(fields[2], '/');
  bool busOk = bus[0] == "platform" || (bus[0] == "usb" && bus.size() >= 2);
  if (!busOk) return false;
  vector<string> slot = splitAt(fields[1], '/');
  return slot.size() == 2 && !slot[0].empty();
}

bool FeatureRules::packageRule(unsigned id) const {
  zl::feature_info f = zl::feature_info::feature(id);
  // An id without a record fails the id comparison.
  return f.id == id && f.package == 1 && zl::hasPackage(f.name);
}

// The recursion ends because the calls form no cycle: 41 leads to 40 and on to 38, which reads
// hardware bits, while 18 and 21 fall through to packageRule.
bool FeatureRules::decide(unsigned id) const {
  const char* b = in_.board.c_str();
  const uint32_t hw = in_.hwOptions;
  switch (id) {
    case 0:
      return true;
    case 6: {
      if (decide(18)) return true;
      // Unlike packageRule, this does not ask for the record's package flag.
      zl::feature_info f = zl::feature_info::feature(6);
      return f.id == 6 && zl::hasPackage(f.name);
    }
    case 33:
      return in_.board == "mpc85xx";
    case 34:
    case 42:
    case 43:
    case 44:
    case 53:
    case 54:
      return false;
    case 35:
      return !in_.hypervisor && in_.envBoard.find("qemu") < 0;
    case 36:
      return in_.cpus > 1;
    case 37:
      return hw & (1u << 15);
    case 38:
      return hw & 0x10008u;
    case 39:
      return hw & (1u << 3);
    case 40:
      return strcmp(b, kBoardB.names[0]) == 0 && decide(38);
    case 41:
      return decide(39) || decide(40);
    case 45:
      return kBoard45.contains(b);
    case 46:
      return !decide(45);
    case 47:
      return simSlotsQualify(in_.simSlots);
    case 48:
      // An empty parameter differs from both "0" and "2", so it turns off neither 48 nor 49.
      return kBoardD.contains(b) && in_.antennaSwitch != "0";
    case 49:
      return decide(48) && in_.antennaSwitch != "2";
    case 50:
      return kBoardE.contains(b);
    case 51:
      return decide(18) || strcmp(b, kBoardF) == 0 || (hw & (1u << 10));
    case 52:
      return !kBoardA.contains(b) && !kBoardB.contains(b) && !kBoardC.contains(b);
    case 55:
      if (!((hw & (1u << 29)) || kBoardG.contains(in_.deviceBoard.c_str()))) return false;
      // On board kBoardH, bit 29 or list G is not enough; feature 18 is needed as well.
      return in_.envBoard == kBoardH ? decide(18) : true;
    case 56:
      return strcmp(b, kBoardI) == 0;
    case 57:
      return decide(18) || kBoardJ.contains(b);
    case 58:
      return kBoardK.contains(b);
    case 59:
      return strcmp(b, kBoardL) == 0;
    case 60:
      return strcmp(b, kBoardM) == 0;
    case 61:
      return !kBoardB.contains(b);
    case 62:
      return kBoardB.contains(b);
    case 63:
      return kBoardA.contains(b) || kBoardB.contains(b) || kBoardC.contains(b);
    case 64:
      return decide(21);
    case 67:
      return decide(18);
    default:
      return packageRule(id);
  }
}

void decideFeatures(const FeatureInputs& in, zl::OMXMode& value) {
  FeatureRules rules(in);
  vector<zl::feature_info> table = zl::feature_info::all();
  for (unsigned pass : {1u, 0u})
    for (const zl::feature_info& f : table)
      if (f.package == pass && rules.decide(f.id)) value.setFeature(f.id, true);
}

}  // namespace sg

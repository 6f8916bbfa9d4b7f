// Runs the section table in order.
#include <stdlib.h>
#include <string.h>

#include "platform/qmsg/devmode.h"
#include "platform/qmsg/packages.h"
#include "platform/qmsg/util.h"
#include "tools/bundlewright/maker.h"
#include "tools/bundlewright/section_table.h"

namespace bw {

namespace {

// The name must match exactly. A text that matches none of these runs nothing and reports nothing,
// so a new flow in the table needs a line here too.
void runFlow(Maker& m, const char* name) {
  if (strcmp(name, ".profile") == 0) return m.profileSection();
  if (strcmp(name, ".livetrace") == 0) return m.livetraceSection();
  if (strcmp(name, "oops") == 0) return m.oopsSection();
  if (strcmp(name, "backtrace") == 0) return m.backtraceSection();
  if (strcmp(name, "log") == 0) return m.logSection();
  if (strcmp(name, "wirelessdump") == 0) return m.wirelessDump();
  if (strcmp(name, "wirelesslog") == 0) return m.wirelessLog();
  if (strcmp(name, ".hw_debug") == 0) return m.hwDebugSection();
}

bool gateOpen(const Entry& e, const zl::OMXMode& mode) {
  switch (e.kind) {
    case E_IF_PACKAGE:
      return zl::hasPackage(e.text);
    case E_IF_FEATURE:
      return mode.hasFeature(unsigned(strtoul(e.text, nullptr, 10)));
    case E_IF_MEMORY:
      return zl::getFreeMemory() > strtoul(e.text, nullptr, 10);
    case E_IF_NO_ENV:
      return getenv(e.text) == nullptr;
    default:
      return true;
  }
}

void runSection(Maker& m, const SectionDef& s, const zl::OMXMode& mode) {
  m.section(s.name);
  unsigned skipDepth = 0;  // > 0 while inside a closed gate
  for (unsigned i = 0; i < s.count; ++i) {
    const Entry& e = s.entries[i];
    switch (e.kind) {
      case E_IF_PACKAGE:
      case E_IF_FEATURE:
      case E_IF_MEMORY:
      case E_IF_NO_ENV:
        // An open gate is not counted, and its E_END later finds the depth at 0 and leaves it
        // there. Inside a closed gate further gates are counted without being evaluated, so that
        // their E_ENDs pair up: closed gate, nested gate, E_END, E_END gives 1, 2, 1, 0.
        if (skipDepth || !gateOpen(e, mode)) ++skipDepth;
        continue;
      case E_END:
        if (skipDepth) --skipDepth;
        continue;
      default:
        break;
    }
    if (skipDepth) continue;
    switch (e.kind) {
      case E_HEADING:
        m.heading(e.text);
        break;
      case E_SCRIPT:
        m.script(e.text);
        break;
      case E_FILE:
        m.file(e.text);
        break;
      case E_PROGRAM: {
        // Room for seven arguments and the closing null pointer. The loop takes the E_ARG entries
        // that follow and moves i past them; an eighth would reach the outer loop and be ignored
        // there.
        const char* args[8];
        unsigned n = 0;
        while (i + 1 < s.count && s.entries[i + 1].kind == E_ARG && n < 7) args[n++] = s.entries[++i].text;
        args[n] = nullptr;
        m.program(e.text, args);
        break;
      }
      case E_FLOW:
        runFlow(m, e.text);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void writeAllSections(Maker& m) {
  zl::OMXMode mode = zl::omxMode();
  for (unsigned i = 0; i < kSectionCount; ++i) {
    const SectionDef& s = kSections[i];
    // Tested before runSection(), so a missing package leaves out the section's name as well as
    // its content. The pointer is read unconditionally and must not be null.
    if (*s.onlyWithPackage && !zl::hasPackage(s.onlyWithPackage)) continue;
    runSection(m, s, mode);
  }
}

}  // namespace bw

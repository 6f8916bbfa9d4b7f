// The support file's sections, in order, as data: names, headings, console
// scripts, files, programs, the sections with flows of their own, and the
// gates (package, device feature, free memory, environment).
#pragma once

namespace bw {

enum EntryKind : unsigned char {
  E_HEADING,      // text + "\n"
  E_SCRIPT,       // a console script
  E_FILE,         // a file copied whole
  E_PROGRAM,      // text = program path; arguments follow as E_ARG
  E_ARG,
  E_FLOW,         // text names a flow of the maker (".profile", "log", ...)
  E_IF_PACKAGE,   // the entries up to E_END run when the package is installed
  E_IF_FEATURE,   // ... when the device feature (decimal text) is present
  E_IF_MEMORY,    // ... when more than (decimal text) KiB are free
  E_IF_NO_ENV,    // ... when the environment variable is not set
  E_END,
};

struct Entry {
  EntryKind kind;
  const char* text;
};

struct SectionDef {
  const char* name;
  const Entry* entries;
  unsigned count;
  // The section is written at all only with this package ("" = always).
  const char* onlyWithPackage;
};

extern const SectionDef kSections[];
extern const unsigned kSectionCount;

}  // namespace bw

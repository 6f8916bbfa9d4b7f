/*
 * Turns the text of a program list into ProgramSpec records, one line at a time. A line is first
 * cut into words, then judged as a wait line or a program line, and a program is kept if its name
 * and service number pass their checks. A bad line adds one error and the loop goes on, so a
 * mistake does not hold back the good lines.
 */
#include "platform/procman/programlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace procman {
namespace {

// Counting '\r' as blank lets a list with CRLF line ends parse: "wait\r" still yields the word
// wait.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits one line into words; false on an unterminated quote.
bool splitWords(const char* p, const char* end, vector<string>& words) {
  while (true) {
    while (p < end && isBlank(*p)) ++p;
    if (p == end) return true;
    string w;
    if (*p == '"') {
      ++p;
      while (true) {
        if (p == end) return false;
        char c = *p++;
        if (c == '"') break;
        // A backslash before some other character stays in the word, so "a\b" keeps all three
        // characters.
        if (c == '\\' && p < end && (*p == '"' || *p == '\\')) c = *p++;
        w += c;
      }
      if (p < end && !isBlank(*p)) return false;
    } else {
      while (p < end && !isBlank(*p)) w += *p++;
    }
    words.push_back(static_cast<string&&>(w));
  }
}

bool parseService(const string& s, unsigned& out) {
  // Ten characters are enough for the largest values, 4294967295 and 0xffffffff.
  if (s.size() == 0 || s.size() > 10) return false;
  char* e = nullptr;
  unsigned long v = strtoul(s.c_str(), &e, 0);
  // strtoul accepts a sign and stops quietly at the first character it cannot use, so both are
  // tested here: "-1" and "12x" fail, while "0x10" gives 16.
  if (*e != 0 || s.c_str()[0] == '-' || s.c_str()[0] == '+' || v > 0xffffffffUL) return false;
  out = unsigned(v);
  return true;
}

string lineError(unsigned line, const char* what) {
  char buf[160];
  snprintf(buf, sizeof buf, "line %u: %s", line, what);
  return string(buf);
}

}  // namespace

vector<ProgramSpec> parseProgramList(const string& text, vector<string>& errors) {
  vector<ProgramSpec> out;
  const char* p = text.c_str();
  const char* end = p + text.size();
  unsigned lineNo = 0;
  unsigned stage = 0;
  while (p < end) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    ++lineNo;
    const char* q = p;
    while (q < eol && isBlank(*q)) ++q;
    if (q < eol && *q != '#') {
      vector<string> words;
      if (!splitWords(q, eol, words)) {
        errors.push_back(lineError(lineNo, "unterminated quote"));
      } else if (words.size() == 1 && strcmp(words[0].c_str(), "wait") == 0) {
        ++stage;
      } else if (words.size() < 2) {
        errors.push_back(lineError(lineNo, "expected: name service [args...]"));
      } else {
        ProgramSpec spec;
        spec.name = words[0];
        spec.stage = stage;
        bool ok = true;
        const char* n = spec.name.c_str();
        // Supervisor::add appends the name to the bin directory, so a slash would let "../sleeper"
        // name a file outside it.
        if (strchr(n, '/') || strcmp(n, ".") == 0 || strcmp(n, "..") == 0) {
          errors.push_back(lineError(lineNo, "program name must be a plain file name"));
          ok = false;
        }
        if (ok && strcmp(words[1].c_str(), "-") != 0) {
          spec.hasService = parseService(words[1], spec.service);
          if (!spec.hasService) {
            errors.push_back(lineError(lineNo, "bad service number"));
            ok = false;
          }
        }
        if (ok) {
          for (unsigned i = 2; i < words.size(); ++i) spec.args.push_back(words[i]);
          out.push_back(static_cast<ProgramSpec&&>(spec));
        }
      }
    }
    p = eol < end ? eol + 1 : end;
  }
  return out;
}

}  // namespace procman

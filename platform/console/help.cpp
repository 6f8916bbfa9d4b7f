/*
 * Holds the console client's help as constant text and assembles the full version on request.
 * helpText() joins the fixed blocks with the command and key names taken from the tables behind
 * commandNames() and keyNames(), so a name added there appears in the help without an edit here.
 * wrapped() breaks those two long lists into indented lines. The usage block is shared:
 * usageText() returns it alone for a command-line error.
 */
#include "platform/console/help.h"

#include "platform/console/keynames.h"

namespace zcon {

namespace {

const char kUsage[] =
    "usage: zcon [OPTIONS] PATH CMD [FIELD...]         send CMD, print the reply\n"
    "       zcon [OPTIONS] PATH getall [FIELD...]      list a table, every page\n"
    "       zcon [OPTIONS] PATH watch CODE [FIELD...]  print the notices CODE (FIELDs: the filter)\n"
    "       zcon [OPTIONS] list                        the services running on the runtime root\n"
    "       zcon --help\n";

// Backslashes are doubled for the C++ literal; the user sees half as many.
const char kFields[] =
    "FIELD    TYPE:KEY=VALUE, or NAME=VALUE for a named key with its own type\n"
    "  KEY    a number (decimal or 0x hex, below 0x1000000) or a key name\n"
    "  TYPE   bool   true, false, 1, 0          bool:12=true\n"
    "         u32    number, decimal or 0x hex  u32:1=5  u32:0xfe0001=5\n"
    "         u64    64-bit number              u64:2=0x100000000\n"
    "         ip     IPv4 address               ip:1=10.0.0.1\n"
    "         ip6    IPv6 address               ip6:9=::1\n"
    "         str    text, taken as it is       str:3=example.com\n"
    "         raw    hex bytes ('' = none)      raw:16=00ff10\n"
    "         msg    nested message             'msg:5={u32:1=2,str:2=a\\,b}'\n"
    "         TYPE[] array, values split by ,   'u32[]:7=1,2,3'  'msg[]:8={u32:1=1},{u32:1=2}'\n"
    "         Inside braces and arrays a backslash keeps the next character (\\, \\{ \\} \\\\).\n";

const char kOptions[] =
    "Options (anywhere on the line):\n"
    "  --json        replies as JSON\n"
    "  --sys         also print the routing fields (SYS_TO, SYS_FROM, SYS_REQID, SYS_POLICY)\n"
    "  --timeout MS  wait MS milliseconds for each reply (6000)\n"
    "  --limit N     getall: STD_LIMIT of each page\n"
    "  --count N     watch: leave after N notices\n"
    "  --for S       watch: leave after S seconds\n"
    "  -h, --help    this text\n";

const char kExamples[] =
    "Examples:\n"
    "  zcon list\n"
    "  zcon 200,1 get\n"
    "  zcon 200,1 set STD_NAME=router u32:1=5\n"
    "  zcon 3,4 getall --limit 20\n"
    "  zcon 14 3 str:3=example.com bool:12=true\n"
    "  zcon 200,1 watch notify --count 1\n"
    "  zcon --json 200,1 getall\n"
    "\n"
    "Runtime root: $OMBRELIX_ROOT; when it is unset and the service has no socket on /,\n"
    "the run/root beside this build (where `./ombrelix run` starts the system).\n"
    "Exit: 0 done, 1 error reply or no answer, 2 bad command line.\n";

// Blank-separated words wrapped after `width` columns, each line indented.
void wrapped(const string& words, unsigned indent, unsigned width, string& out) {
  // col is the width of the current line so far, indent included.
  unsigned col = indent;
  out.append(indent, ' ');
  const char* p = words.c_str();
  while (*p) {
    const char* e = p;
    while (*e && *e != ' ') ++e;
    unsigned n = unsigned(e - p);
    // The 1 stands for the blank before the word. At column 96 with a width of 100, a word of 3
    // letters still fits (96 + 1 + 3 = 100) while one of 4 moves to the next line. The first test
    // keeps a word wider than the line from producing an empty line before it.
    if (col > indent && col + 1 + n > width) {
      out += '\n';
      out.append(indent, ' ');
      col = indent;
    } else if (col > indent) {
      out += ' ';
      ++col;
    }
    out.append(p, n);
    col += n;
    // Skips exactly one blank, which is what the name lists put between words.
    p = *e ? e + 1 : e;
  }
  out += '\n';
}

}  // namespace

// Points to static storage, so the caller must not free it.
const char* usageText() { return kUsage; }

string helpText() {
  string s = "zcon: the console client of the bus.\n\n";
  s += kUsage;
  s += "\nPATH     SERVICE or SERVICE,HANDLER, decimal or 0x hex: 14  3,4  0xc8,1\n";
  s += "CMD      a number (1, 0xfe000d) or a command name:\n";
  wrapped(commandNames(), 9, 100, s);
  s += "CODE     a notice code, a number or a command name (notify)\n";
  s += kFields;
  s += "  names  ";
  string names;
  wrapped(keyNames(), 9, 100, names);
  // The label "  names  " is 9 characters wide and takes the place of the first line's indent,
  // which is cut off; the following lines then align under the first name. Changing the label
  // means changing both nines.
  s += names.substr(9);
  s += '\n';
  s += kOptions;
  s += '\n';
  s += kExamples;
  return s;
}

}  // namespace zcon

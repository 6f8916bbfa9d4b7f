// The FTP gateway's texts: path decoding, MIME rows, listing lines and the
// directory page.
#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "core/vector.h"
#include "services/velcache/error_template.h"
#include "services/velcache/ftp_listing.h"

namespace {

// The pattern is a POSIX extended regex searched anywhere in the file name, so a row without "$"
// matches in the middle too. Callers get a pointer to mime inside the static table, which stays
// valid for the life of the program.
struct MimeRow {
  const char* pattern;
  FtpMime mime;
};

// First match wins. The ".h", ".c" and ".cpp" rows are anchored: unanchored
// they would take binary names such as "x.cpio" or "y.hdf" as text.
const MimeRow kMimeRows[] = {
    {"\\.bin$", {"application/octet-stream", false}},
    {"\\.class$", {"application/octet-stream", false}},
    {"\\.exe$", {"application/octet-stream", false}},
    {"\\.jar$", {"application/octet-stream", false}},
    {"\\.core$", {"application/octet-stream", false}},
    {"\\.pdf$", {"application/pdf", false}},
    {"\\.ai$", {"application/postscript", false}},
    {"\\.eps$", {"application/postscript", false}},
    {"\\.ps$", {"application/postscript", false}},
    {"\\.xls$", {"application/vnd.ms-excel", false}},
    {"\\.ppt$", {"application/vnd.ms-powerpoint", false}},
    {"\\.doc$", {"application/msword", false}},
    {"\\.bz2$", {"application/x-bzip2", false}},
    {"\\.Z$", {"application/x-compress", false}},
    {"\\.xls$", {"application/x-excel", false}},
    {"\\.gtar$", {"application/x-gtar", false}},
    {"\\.gz$", {"application/x-gzip", false}},
    {"\\.js$", {"application/x-javascript", true}},
    {"\\.sh$", {"application/x-sh", true}},
    {"\\.swf$", {"application/x-shockwave-flash", false}},
    {"\\.tar$", {"application/x-tar", false}},
    {"\\.tgz$", {"application/x-tar", false}},
    {"\\.zip$", {"application/zip", false}},
    {"\\.kar$", {"audio/midi", false}},
    {"\\.mid$", {"audio/midi", false}},
    {"\\.midi$", {"audio/midi", false}},
    {"\\.mp2$", {"audio/mpeg", false}},
    {"\\.mp3$", {"audio/mpeg", false}},
    {"\\.mpga$", {"audio/mpeg", false}},
    {"\\.wav$", {"audio/x-wav", false}},
    {"\\.bmp$", {"image/bmp", false}},
    {"\\.fif$", {"image/fif", false}},
    {"\\.gif$", {"image/gif", false}},
    {"\\.jpg$", {"image/jpeg", false}},
    {"\\.jpeg$", {"image/jpeg", false}},
    {"\\.jpe$", {"image/jpeg", false}},
    {"\\.png$", {"image/png", false}},
    {"\\.css$", {"text/css", true}},
    {"\\.htm$", {"text/html", true}},
    {"\\.html$", {"text/html", true}},
    {"\\.txt$", {"text/plain", true}},
    {"README", {"text/plain", true}},
    {"\\.h$", {"text/plain", true}},
    {"\\.c$", {"text/plain", true}},
    {"\\.cpp$", {"text/plain", true}},
    {"\\.rtx$", {"text/richtext", true}},
    {"\\.xml$", {"text/xml", true}},
    {"\\.xsl$", {"text/xsl", true}},
    {"\\.mpe$", {"video/mpeg", false}},
    {"\\.mpeg$", {"video/mpeg", false}},
    {"\\.mpg$", {"video/mpeg", false}},
    {"\\.mov$", {"video/quicktime", false}},
    {"\\.qt$", {"video/quicktime", false}},
    {"\\.rv$", {"video/vnd.rn-realvideo", false}},
    {"\\.avi$", {"video/x-msvideo", false}},
    {"\\.movie$", {"video/x-sgi-movie", false}},
    {"\\.tsp$", {"application/dsptype", false}},
    {"\\.lcc$", {"application/fastman", false}},
    {"\\.spl$", {"application/futuresplash", false}},
    {"\\.hqx$", {"application/mac-binhex40", false}},
    {"\\.cpt$", {"application/mac-compactpro", false}},
    {"\\.dms$", {"application/octet-stream", false}},
    {"\\.sea$", {"application/octet-stream", false}},
    {"\\.oda$", {"application/oda", false}},
    {"\\.rtf$", {"application/rtf", true}},
    {"\\.smi$", {"application/smil", true}},
    {"\\.svi$", {"application/softvision", false}},
    {"\\.ttz$", {"application/t-time", false}},
    {"\\.aab$", {"application/x-authorware-bin", false}},
    {"\\.aam$", {"application/x-authorware-map", false}},
    {"\\.aas$", {"application/x-authorware-seg", false}},
    {"\\.bcpio$", {"application/x-bcpio", false}},
    {"\\.cqk$", {"application/x-calquick", false}},
    {"\\.vcd$", {"application/x-cdlink", false}},
    {"\\.ccn$", {"application/x-cnc", false}},
    {"\\.cco$", {"application/x-cocoa", false}},
    {"\\.cpio$", {"application/x-cpio", false}},
    {"\\.csh$", {"application/x-csh", true}},
    {"\\.zlib$", {"application/x-deflate", false}},
    {"\\.dcr$", {"application/x-director", false}},
    {"\\.dir$", {"application/x-director", false}},
    {"\\.dxr$", {"application/x-director", false}},
    {"\\.dvi$", {"application/x-dvi", false}},
    {"\\.ebk$", {"application/x-expandedbook", false}},
    {"\\.hdf$", {"application/x-hdf", false}},
    {"\\.cgi$", {"application/x-httpd-cgi", false}},
    {"\\.skd$", {"application/x-koan", false}},
    {"\\.skm$", {"application/x-koan", false}},
    {"\\.skp$", {"application/x-koan", false}},
    {"\\.skt$", {"application/x-koan", false}},
    {"\\.latex$", {"application/x-latex", true}},
    {"\\.lha$", {"application/x-lzh", false}},
    {"\\.lzh$", {"application/x-lzh", false}},
    {"\\.mps$", {"application/x-mapserver", false}},
    {"\\.mct$", {"application/x-mascot", false}},
    {"\\.mif$", {"application/x-mif", false}},
    {"\\.cdf$", {"application/x-netcdf", false}},
    {"\\.nc$", {"application/x-netcdf", false}},
    {"\\.pac$", {"application/x-ns-proxy-auto-config", false}},
    {"\\.mpp$", {"application/x-pixelscooter", false}},
    {"\\.shar$", {"application/x-shar", false}},
    {"\\.spr$", {"application/x-sprite", false}},
    {"\\.sprite$", {"application/x-sprite", false}},
    {"\\.spt$", {"application/x-spt", false}},
    {"\\.sit$", {"application/x-stuffit", false}},
    {"\\.sv4cpio$", {"application/x-sv4cpio", false}},
    {"\\.sv4crc$", {"application/x-sv4crc", false}},
    {"\\.tcl$", {"application/x-tcl", false}},
    {"\\.tex$", {"application/x-tex", false}},
    {"\\.texi$", {"application/x-texinfo", false}},
    {"\\.texinfo$", {"application/x-texinfo", false}},
    {"\\.roff$", {"application/x-troff", false}},
    {"\\.t$", {"application/x-troff", false}},
    {"\\.tr$", {"application/x-troff", false}},
    {"\\.man$", {"application/x-troff-man", false}},
    {"\\.me$", {"application/x-troff-me", false}},
    {"\\.ms$", {"application/x-troff-ms", false}},
    {"\\.ustar$", {"application/x-ustar", false}},
    {"\\.src$", {"application/x-wais-source", false}},
    {"\\.xdm$", {"application/x-xdma", false}},
    {"\\.xdma$", {"application/x-xdma", false}},
    {"\\.au$", {"audio/basic", false}},
    {"\\.snd$", {"audio/basic", false}},
    {"\\.es$", {"audio/echospeech", false}},
    {"\\.tsi$", {"audio/tsplayer", false}},
    {"\\.ra$", {"audio/vnd.rn-realaudio", false}},
    {"\\.vox$", {"audio/voxware", false}},
    {"\\.aif$", {"audio/x-aiff", false}},
    {"\\.aifc$", {"audio/x-aiff", false}},
    {"\\.aiff$", {"audio/x-aiff", false}},
    {"\\.aba$", {"audio/x-bamba", false}},
    {"\\.cha$", {"audio/x-chacha", false}},
    {"\\.mio$", {"audio/x-mio", false}},
    {"\\.ram$", {"audio/x-pn-realaudio", false}},
    {"\\.rm$", {"audio/x-pn-realaudio", false}},
    {"\\.rpm$", {"audio/x-pn-realaudio-plugin", false}},
    {"\\.vqf$", {"audio/x-twinvq", false}},
    {"\\.vql$", {"audio/x-twinvq", false}},
    {"\\.vqe$", {"audio/x-twinvq-plugin", false}},
    {"\\.csm$", {"chemical/x-csml", false}},
    {"\\.emb$", {"chemical/x-embl-dl-nucleotide", false}},
    {"\\.gau$", {"chemical/x-gaussian-input", false}},
    {"\\.mol$", {"chemical/x-mdl-molfile", false}},
    {"\\.mop$", {"chemical/x-mopac-input", false}},
    {"\\.pdb$", {"chemical/x-pdb", false}},
    {"\\.xyz$", {"chemical/x-xyz", false}},
    {"\\.ivr$", {"i-world/i-vrml", false}},
    {"\\.ief$", {"image/ief", false}},
    {"\\.tiff$", {"image/tiff", false}},
    {"\\.tif$", {"image/tiff", false}},
    {"\\.mcf$", {"image/vasa", false}},
    {"\\.rp$", {"image/vnd.rn-realpix", false}},
    {"\\.ras$", {"image/x-cmu-raster", false}},
    {"\\.jps$", {"image/x-jps", false}},
    {"\\.pnm$", {"image/x-portable-anymap", false}},
    {"\\.pbm$", {"image/x-portable-bitmap", false}},
    {"\\.pgm$", {"image/x-portable-graymap", false}},
    {"\\.ppm$", {"image/x-portable-pixmap", false}},
    {"\\.rgb$", {"image/x-rgb", false}},
    {"\\.xbm$", {"image/x-xbitmap", false}},
    {"\\.xpm$", {"image/x-xpixmap", false}},
    {"\\.swx$", {"image/x-xres", false}},
    {"\\.xwd$", {"image/x-xwindowdump", false}},
    {"\\.tsv$", {"text/tab-separated-values", true}},
    {"\\.rt$", {"text/vnd.rn-realtext", true}},
    {"\\.etx$", {"text/x-setext", true}},
    {"\\.sgm$", {"text/x-sgml", true}},
    {"\\.sgml$", {"text/x-sgml", true}},
    {"\\.talk$", {"text/x-speech", true}},
    {"\\.vcf$", {"text/x-vcard", true}},
    {"\\.mime$", {"www/mime", true}},
    {"\\.ice$", {"x-conference/x-cooltalk", false}},
    {".", {"text/plain", false}},
};
const unsigned kMimeCount = sizeof kMimeRows / sizeof kMimeRows[0];

// Holds the regexes by the same index as kMimeRows: re[i] belongs to row i and may be used only
// when ok[i] is true, because running a regex that failed to compile is undefined.
struct CompiledRows {
  regex_t re[kMimeCount];
  bool ok[kMimeCount];
  CompiledRows() {
    // REG_ICASE lets "PHOTO.JPG" and "readme" match their rows. REG_NOSUB suits a plain yes or no
    // answer, so regexec is later called without match slots.
    for (unsigned i = 0; i < kMimeCount; ++i)
      ok[i] = regcomp(&re[i], kMimeRows[i].pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
  }
};

// Gives -1 for anything that is not a hex digit, the end of the string included. ftpTarget relies
// on this to tell a bad escape from the value 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// With colons set, one test takes both forms of the last UNIX date column, a time such as "12:34"
// and a year such as "2004". An empty string is refused.
bool allDigits(const string& s, bool colons) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c >= '0' && c <= '9') && !(colons && c == ':')) return false;
  return true;
}

// digits "-" digits "-" digits
bool isDosDate(const string& s) {
  // Walks the terminated string, where the closing NUL stops each run of digits. The casts are
  // needed because isdigit is undefined for negative char values, which bytes above 127 can give.
  const char* p = s.c_str();
  for (int part = 0; part < 3; ++part) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    // The p++ in the test steps over the dash. It is skipped for the third part, so for
    // "10-23-2001" p ends on the NUL that the last line checks for.
    if (part < 2 && *p++ != '-') return false;
  }
  return *p == 0;
}

// digits ":" digits ("AM" | "PM"), any case
bool isDosTime(const string& s) {
  const char* p = s.c_str();
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p++ != ':') return false;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  // The tests run left to right and stop at the first failure, so p[1] and p[2] are read only when
  // the character before them was a letter and the string has not ended.
  return (p[0] == 'A' || p[0] == 'a' || p[0] == 'P' || p[0] == 'p') && (p[1] == 'M' || p[1] == 'm') && p[2] == 0;
}

// Sizes are kept in 32 bits and stick at the maximum: "5000000000" becomes 4294967295. A number
// too long even for strtoull comes back as its largest value and ends at the same limit. Text
// without leading digits gives 0.
uint32_t toSize(const string& s) {
  unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  return v > 0xffffffffull ? 0xffffffffu : uint32_t(v);
}

// Tokens split at blanks, with the offset of each in the line.
void tokens(const string& line, vector<string>* toks, vector<unsigned>* offs) {
  unsigned i = 0, n = line.size();
  while (i < n) {
    while (i < n && isBlank(line[i])) ++i;
    // Trailing blanks bring the scan to the end here. Without this break an empty token would be
    // added.
    if (i >= n) break;
    unsigned start = i;
    while (i < n && !isBlank(line[i])) ++i;
    toks->push_back(line.substr(start, i - start));
    // The two vectors grow together, so offs[k] is where toks[k] starts. The parsers use it to
    // return to the untouched line, where runs of blanks still stand.
    offs->push_back(start);
  }
}

bool isMonth(const string& s) {
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return false;
  for (const char* m : months)
    if (strcasecmp(s.c_str(), m) == 0) return true;
  return false;
}

// Finds the date rather than counting columns, since the number of columns before it may vary. In
// "-rw-r--r-- 1 ftp ftp 1024 Jan  5  2004 a.txt" the month is t[5], so the size is t[4] and the
// name is what follows the year. A false return may leave fields of e already set.
bool parseUnix(const string& line, FtpEntry* e) {
  vector<string> t;
  vector<unsigned> off;
  tokens(line, &t, &off);
  if (t.size() <= 5) return false;
  // Starting at 3 leaves at least a mode and one more column before the size at t[i - 1]. The
  // bound keeps t[i + 2] in range.
  for (unsigned i = 3; i + 2 < t.size(); ++i) {
    if (!isMonth(t[i]) || !allDigits(t[i - 1], false) || !allDigits(t[i + 1], false) || !allDigits(t[i + 2], true))
      continue;
    // These limits keep the rebuilt date at 3 + 1 + 2 + 1 + 5 = 12 characters, so it fits the
    // buffers and the padded widths hold.
    if (t[i + 1].size() > 2 || t[i + 2].size() > 5) continue;
    char right[32], left[32];
    // The date is rebuilt with its padding to learn exactly how wide it is in the line. Day 5 and
    // year 2004 give "Jan  5  2004" with the year set right and "Jan  5 2004 " with it set left; a
    // five-character time gives the same text in both.
    snprintf(right, sizeof right, "%s %2s %5s", t[i].c_str(), t[i + 1].c_str(), t[i + 2].c_str());
    snprintf(left, sizeof left, "%s %2s %-5s", t[i].c_str(), t[i + 1].c_str(), t[i + 2].c_str());
    // The search starts at the month's own offset, so equal text in an earlier column cannot be
    // taken for the date.
    const char* found = strstr(line.c_str() + off[i], right);
    const char* date = right;
    if (!found) {
      found = strstr(line.c_str() + off[i], left);
      date = left;
    }
    // Spacing that fits neither layout does not end the parse; a later month-like token may still
    // fit.
    if (!found) continue;
    // Only a leading "d" makes a directory. A symbolic link, with mode "l", is therefore listed as
    // a file.
    e->dir = t[0][0] == 'd';
    e->size = toSize(t[i - 1]);
    e->date = date;
    const char* name = found + strlen(date);
    // Drops just the one separating blank, so any further blanks stay as part of the name.
    if (isBlank(*name)) ++name;
    e->name = name;
    // Splits a symbolic link: "latest -> v2.tar" has the arrow at 6, so the link is the text from
    // 10, "v2.tar", and the name is cut to "latest". The link must be copied before the name is
    // shortened.
    int arrow = e->name.find(" -> ");
    if (arrow >= 0) {
      e->link = e->name.substr(unsigned(arrow) + 4);
      e->name.resize(unsigned(arrow));
    }
    return !e->name.empty();
  }
  return false;
}

// Reads "+", then facts that each end in a comma, then a tab and the name. "+r,s280,\tnotes.txt"
// gives a file of 280 bytes called "notes.txt". The caller has checked the "+", which is why the
// scan can start one character in.
bool parseEplf(const string& line, FtpEntry* e) {
  const char* p = line.c_str() + 1;
  const char* end = line.c_str() + line.size();
  bool typed = false;
  while (p < end) {
    // The tab counts only where a fact would begin. The name then runs to the end of the line and
    // may hold blanks and commas.
    if (*p == '\t') {
      e->name = string(p + 1, end);
      // A line with neither a "/" nor an "r" fact is refused, as it does not say whether the entry
      // is a directory or a file.
      return typed && !e->name.empty();
    }
    const char* comma = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
    if (!comma) return false;
    string fact(p, comma);
    // Two commas in a row give an empty fact. It is mapped to 0 so that it falls to the default
    // and fact[0] is not read.
    switch (fact.empty() ? 0 : fact[0]) {
      case '/': e->dir = true; typed = true; break;
      case 'r': e->dir = false; typed = true; break;
      case 's': e->size = toSize(fact.substr(1)); break;
      // The value is in seconds since the epoch and is shown in this machine's local time. If
      // ctime_r cannot express it, the date stays empty and the entry is still accepted.
      case 'm': {
        time_t t = time_t(strtoll(fact.c_str() + 1, nullptr, 10));
        char buf[64];
        if (ctime_r(&t, buf)) {
          // ctime_r ends its text with a newline, which would break the entry's line on the page.
          e->date = buf;
          while (!e->date.empty() && (e->date.back() == '\n' || e->date.back() == '\r')) e->date.resize(e->date.size() - 1);
        }
        break;
      }
      // Other facts are passed over, so an unknown one does not spoil the line.
      default: break;
    }
    p = comma + 1;
  }
  return false;
}

// Expects date, time, "<DIR>" or a size, and a name, as in "10-23-01 11:05AM <DIR> My Files". Any
// other third column refuses the line.
bool parseDos(const string& line, FtpEntry* e) {
  vector<string> t;
  vector<unsigned> off;
  tokens(line, &t, &off);
  if (t.size() < 4 || !isDosDate(t[0]) || !isDosTime(t[1])) return false;
  if (strcasecmp(t[2].c_str(), "<dir>") == 0) {
    e->dir = true;
  } else if (allDigits(t[2], false)) {
    e->size = toSize(t[2]);
  } else {
    return false;
  }
  e->date = t[0] + " " + t[1];
  // Taken from the line by offset, not from the token, so "My Files" keeps its inner blank.
  e->name = line.substr(off[3]);
  return true;
}

}  // namespace

// Scans the rows in order, so their order decides: "README.html" meets the html row before the
// README row. The closing "." row catches other names that are not empty.
const FtpMime* ftpMimeFor(const string& name) {
  // Compiled once, on the first call, and kept until the program ends, so later calls pay only for
  // matching.
  static CompiledRows* rows = new CompiledRows;
  for (unsigned i = 0; i < kMimeCount; ++i)
    if (rows->ok[i] && regexec(&rows->re[i], name.c_str(), 0, nullptr, 0) == 0) return &kMimeRows[i].mime;
  return nullptr;
}

// Cuts off the parameter or query, decodes the rest, then settles listing, MIME row and type. When
// it returns false, out->type has already been set while the other fields are untouched.
bool ftpTarget(const string& urlPath, FtpTarget* out) {
  string raw;
  // The cut is made before decoding, so an encoded "%3B" stays part of the file name. A "?" is
  // looked for only when there is no ";".
  int semi = urlPath.find(';');
  out->type = 'I';
  bool typeGiven = false;
  if (semi >= 0) {
    raw = urlPath.substr(0, unsigned(semi));
    string param = urlPath.substr(unsigned(semi) + 1);
    if (strncasecmp(param.c_str(), "type=", 5) == 0) {
      typeGiven = true;
      // Only the first letter after "type=" counts, in either case. A missing or different letter
      // means 'I' and still counts as given, so the MIME row will not override it.
      char t = param.size() > 5 ? char(toupper(static_cast<unsigned char>(param[5]))) : 0;
      out->type = t == 'A' ? 'A' : 'I';
    }
  } else {
    int q = urlPath.find('?');
    raw = q < 0 ? urlPath : urlPath.substr(0, unsigned(q));
  }
  string path;
  for (unsigned i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside raw, so a "%4" at the very end counts as a bad escape.
    int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
    if (lo < 0) {
      // One bad escape discards the whole path, not just that character. The empty path then takes
      // the listing branch below and the call returns true.
      path.clear();
      break;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a real "/". It then acts as a separator in the tests for a
    // listing and for the last path part.
    path.push_back(char(hi * 16 + lo));
    i += 2;
  }
  // Has to follow the decoding, because "%0D%0A" shows its CR and LF only then.
  for (char c : path)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  out->path = path;
  out->mime = nullptr;
  // A listing is fetched as 'A' whatever the URL asked for, so "/pub/;type=i" still gives 'A'.
  if (path.empty() || path.back() == '/') {
    out->listing = true;
    out->type = 'A';
    return true;
  }
  out->listing = false;
  // Only the last part of the path is matched. With the whole path, the unanchored README row
  // would also take "/README/data.iso" as text.
  int slash = path.rfind('/');
  out->mime = ftpMimeFor(slash < 0 ? path : path.substr(unsigned(slash) + 1));
  // Without a type in the URL the MIME row decides: "/a.txt" gives 'A' and "/a.zip" gives 'I'.
  if (!typeGiven) out->type = out->mime && out->mime->text ? 'A' : 'I';
  return true;
}

// Tries the UNIX form, then EPLF for a line starting with "+", then DOS. The entry is reset before
// each attempt because a parser that fails may have filled some fields, such as a size on a line
// without a name.
bool ftpParseListLine(const string& text, FtpEntry* out) {
  unsigned i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  // Refuses blank lines, which also guarantees that line[0] exists below.
  if (i >= text.size()) return false;
  string line = text.substr(i);
  *out = FtpEntry();
  if (parseUnix(line, out)) return true;
  *out = FtpEntry();
  if (line[0] == '+') return parseEplf(line, out);
  *out = FtpEntry();
  return parseDos(line, out);
}

// Each unit begins at two of itself and fractions are dropped: 2047 stays "2047", 3071 gives
// "2KB", 2097151 gives "2047KB" and 2097152 gives "2MB". A size that toSize capped shows as "3GB".
string ftpSizeText(uint32_t size) {
  char buf[32];
  if (size < 2048)
    snprintf(buf, sizeof buf, "%u", size);
  else if (size <= 2097151)
    snprintf(buf, sizeof buf, "%uKB", size / 1024);
  else if (size >= 0x80000000u)
    snprintf(buf, sizeof buf, "%uGB", size >> 30);
  else
    snprintf(buf, sizeof buf, "%uMB", size >> 20);
  return string(buf);
}

string ftpEntryLine(const FtpEntry& e) {
  string out = " ";
  if (e.dir) {
    out += "[DIR]";
  } else {
    const FtpMime* m = ftpMimeFor(e.name);
    out += m && m->text ? "[TXT]" : "[BIN]";
  }
  string name = htmlEscape(e.name);
  // The "/" after a directory's name makes the link a path that ftpTarget treats as a listing. The
  // link is relative and resolves against the base element from ftpPageHead.
  out += "\t<a href=\"" + name + (e.dir ? "/" : "") + "\">" + name + "</a>";
  // Pads the name to 32 columns with dots that line up between rows. Five characters get "." and
  // then (32 - 5) / 2 = 13 times " .", which is 5 + 1 + 26 = 32. The raw name is measured, since
  // an escape such as "&amp;" shows as one character. The int cast lets longer names give a count
  // of zero or less, so no pairs are added.
  if (e.name.size() % 2) out += ".";
  for (int k = (32 - int(e.name.size())) / 2; k > 0; --k) out += " .";
  out += " " + htmlEscape(e.date);
  if (!e.dir) out += " \t" + ftpSizeText(e.size);
  out += "\r\n";
  return out;
}

string ftpPageHead(const string& hostText, const string& pathText) {
  // Host and path are joined below without a separator, so the path has to bring its own leading
  // "/".
  string host = htmlEscape(hostText), path = htmlEscape(pathText);
  string out =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\"http://www.w3.org/TR/html4/loose.dtd\">"
      "\r\n<html><head><title>FTP Directory: ftp://" + host + path + "</title>\r\n"
      "<style type=\"text/css\"><!--body{background-color:#ffffff;font-family:verdana,sans-serif}--></style>\r\n"
      "<base href=\"ftp://" + host + path + "\"/>\r\n"
      "</head><body>\r\n<h2>FTP Directory: <a href=\"ftp://" + host + "/\">ftp://" + host + "</a>/";
  string sofar;
  // Builds one link for each directory on the way down: "/pub/linux/" links "pub" to "/pub/" and
  // "linux" to "/pub/linux/". Empty parts, from the leading or a doubled slash, are skipped.
  for (const string& part : pathText.split('/')) {
    if (part.empty()) continue;
    // Collects text that is already escaped, so it goes into the link as it is; escaping it again
    // would spoil names holding "&".
    sofar += htmlEscape(part) + "/";
    out += "<a href=\"ftp://" + host + "/" + sofar + "\">" + htmlEscape(part) + "</a>/";
  }
  out += "</h2>\r\n<pre>\r\n";
  return out;
}

// Closes the "<pre>" that ftpPageHead opened, so it must come after the last entry line. The
// footer is inserted unescaped and has to be HTML already.
string ftpPageTail(const string& footer) { return "</pre>\r\n" + footer + "</body></html>\r\n"; }

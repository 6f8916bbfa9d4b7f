// Utility functions of the bus library.
//
// Paths given to these functions are real file-system paths; fixed paths of
// the system are mapped with zl::rootPath first.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "platform/qmsg/format.h"

namespace zl {

// --- text forms of bytes ----------------------------------------------------

// Lower-case hex digits without separators; a line break after every
// perLine bytes except at the end (perLine 0: one line).
string hexdump(const void* data, unsigned len, unsigned perLine);
string hexdump(const vector<unsigned char>& bytes, unsigned perLine);

// Standard base64 (RFC 4648 alphabet, padded).
string base64Encode(const void* data, unsigned len);
string base64Encode(const vector<unsigned char>& bytes);
string base64Encode(const string& bytes);
// Decodes base64; white space is skipped and the padding may be left out.
// False (out empty) for any other character, misplaced padding or a
// length that is not a whole number of bytes.
bool base64Decode(const char* text, unsigned len, vector<unsigned char>& out);
bool base64Decode(const string& text, vector<unsigned char>& out);
// The bytes, empty when the text does not decode; ok tells which.
vector<unsigned char> base64Decode(const string& text, bool* ok = nullptr);

// --- time and system figures -------------------------------------------------

// Hundredths of a second of the monotonic clock; wraps at 2^32. The unit of
// every timer.
uint32_t getJiffies();
// Whole seconds since boot.
uint32_t getUptime();
// Free memory in KiB; 0 when unknown.
uint32_t getFreeMemory();
// Installed memory in KiB; 0 when unknown.
uint64_t getTotalMemory();
// Number of CPUs online (at least 1).
unsigned getCpuCount();

// --- files -------------------------------------------------------------------

// The whole file; empty when it cannot be read.
vector<unsigned char> readFile(const char* path);
vector<unsigned char> readFile(const string& path);
// Replaces the file with the bytes (mode 0644): written to a temporary file
// in the same directory, synced and renamed over the old one, so a crash
// leaves either the old or the new content. False on any failure.
bool writeFile(const char* path, const void* data, unsigned len);
bool writeFile(const char* path, const vector<unsigned char>& bytes);
bool writeFile(const string& path, const vector<unsigned char>& bytes);
bool writeFile(const string& path, const string& text);

// Directory of the user files: rootPath("/flash/rw/disk").
string userFileRoot();

}  // namespace zl

// The file-system path of a user file name ("certs/a.pem" ->
// <root>/flash/rw/disk/certs/a.pem). "" (refused) for an empty name, an
// absolute name, a ".." component, and a name that leads out of the user
// files through a symbolic link. The file need not exist.
string lookupUserFile(const char* name);
string lookupUserFile(const string& name);

// Loading a kernel module: the call is recorded as one line
// "<path> <params>" in rootPath("/ram/insmod.log"); -1 for an empty path. A
// path listed (one a line) in rootPath("/ram/insmod.refuse") is recorded and
// fails (-1, ENOENT), the stand-in for a module that does not load. Without
// $OMB_MODULE_DIR that is all and the call succeeds (0). With it (set in the
// test guests) the module $OMB_MODULE_DIR/<path> is loaded for real with
// finit_module: 0 when loaded or already present, else -1 with errno (EINVAL
// for a path that is absolute or climbs out with "..").
int insmod(const string& path, const string& params);
// Unloading likewise: one line "<path>" in rootPath("/ram/rmmod.log"), 0;
// -1 for an empty path; rootPath("/ram/rmmod.refuse") as for insmod.
int rmmod(const string& path);

// The platform's version: the returned text is the release number; `build`
// gets the build text and `arch` the machine's architecture (from uname).
string getOSVersion(string& arch, string& build);

namespace zl {
// The real path of a fixed file path (rootPath), or "" when mustExist is set
// and no regular file is there.
string findFile(const char* fixedPath, bool mustExist);
}  // namespace zl

namespace vrf {
// A socket in routing table vrf. Table 0 is the main table (a plain
// socket()); there are no other tables here, so any other vrf gives -1
// with errno ENODEV.
int socket(int vrf, int family, int type, int protocol);
}  // namespace vrf

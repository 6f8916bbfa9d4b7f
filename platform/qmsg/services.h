// The program name -> bus service number table.
//
// A program's own service number: the environment variable ZL_SERVICE
// (decimal or 0x-hex) when set, else the entry of the program name (basename
// of argv[0]) in the table, else a client-only number CLIENT_BASE + pid, for
// run-once tools that only ask other services.
#pragma once

namespace zl {

enum : unsigned { CLIENT_BASE = 0x10000u };

// The table's number for a program name, 0 when the name has none.
unsigned serviceOfProgram(const char* name);
// The running program's service number.
unsigned ownService();
// True for numbers of the client-only range.
inline bool isClientService(unsigned service) { return service >= CLIENT_BASE; }

}  // namespace zl

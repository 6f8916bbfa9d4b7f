// Error replies and the helpers that read them.
#include "platform/qmsg/errors.h"

namespace zl {

message errorMsg(uint32_t code, const string& text) {
  message m;
  m.set(SYS_ERRNO, code);
  m.set(SYS_ERRSTR, text);
  m.set(SYS_STATUS, SYS_STATUS_ERROR);
  return m;
}

// The explicit string selects the overload above; a null text becomes an empty one.
message errorMsg(uint32_t code, const char* text) { return errorMsg(code, string(text ? text : "")); }

message failedMsg(const string& text) { return errorMsg(ERR_FAILED, text); }
message failedMsg(const char* text) { return errorMsg(ERR_FAILED, text); }

message taintedMsg() { return errorMsg(ERR_FAILED, "not allowed: the device configuration has been tampered with"); }
message badmodeMsg() { return errorMsg(ERR_FAILED, "not allowed in the current device mode"); }
string badmodeAbout() { return string("this feature is disabled in the current device mode"); }

// A message without SYS_STATUS reads as 0 and so does not count as an error.
bool isError(const message& m) { return m.get(SYS_STATUS, 0) == SYS_STATUS_ERROR; }
string getError(const message& m) { return m.get(SYS_ERRSTR); }
uint32_t getErrno(const message& m) { return m.get(SYS_ERRNO, 0); }

// The end bound is one past 0xffffff, the largest 24-bit field number, so the whole bus range from
// SYS_FIRST up is covered.
void cleanSys(message& m) { m.removeNumbers(SYS_FIRST, 0x1000000); }

}  // namespace zl

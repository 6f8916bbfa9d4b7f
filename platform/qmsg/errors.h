// Error replies and the helpers that read them.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"

namespace zl {

// SYS_STATUS = 2, SYS_ERRNO = code, SYS_ERRSTR = text (may be empty).
message errorMsg(uint32_t code, const string& text);
message errorMsg(uint32_t code, const char* text = "");
// errorMsg(ERR_FAILED, text).
message failedMsg(const string& text);
message failedMsg(const char* text);

// Replies of the device-mode gates.
message taintedMsg();
message badmodeMsg();
// Note text for STD_NOTES when a feature is off in the current mode.
string badmodeAbout();

// True for an error reply (SYS_STATUS 2).
bool isError(const message& m);
// The error text (SYS_ERRSTR), empty when there is none.
string getError(const message& m);
// The error code (SYS_ERRNO), 0 when there is none.
uint32_t getErrno(const message& m);

// Removes every bus key (field numbers 0xff0000-0xffffff, any type).
void cleanSys(message& m);

}  // namespace zl

// Keys, commands and error codes shared by every program on the bus.
//
// Keys are typed ids (msg.get(STD_ID, 0)); commands and error codes are
// plain numbers carried in SYS_CMD and SYS_ERRNO. Field numbers
// 0xff0000-0xffffff belong to the bus itself (zl::cleanSys removes them).
#pragma once

#include <stdint.h>

#include "platform/qmsg/message.h"

// --- system keys -------------------------------------------------------------

constexpr zl::u32_array_id SYS_TO(0xff0001);    // destination path [service, handler]
constexpr zl::u32_array_id SYS_FROM(0xff0002);  // sender's path
constexpr zl::u32_id SYS_REQID(0xff0003);       // request id stamped by the library
constexpr zl::u32_id SYS_CMD(0xff0007);         // command, or notification code
constexpr zl::u32_id SYS_ERRNO(0xff0008);       // error code
constexpr zl::string_id SYS_ERRSTR(0xff0009);   // error text
constexpr zl::u32_id SYS_STATUS(0xff000a);      // SYS_STATUS_ERROR in an error reply
constexpr zl::u32_id SYS_POLICY(0xff000b);      // caller's policy bits; bit 31 = the system
constexpr zl::string_id SYS_USER(0xff000c);     // caller's user name
constexpr zl::u32_id SYS_IDENTITY(0xff0010);    // caller's identity, copied with policy and user
constexpr zl::u32_id SYS_SUBCODE(0xff0011);     // notification code of a subscription
constexpr zl::message_id SYS_SUBFILTER(0xff0012);  // filter of a subscription
constexpr zl::u32_array_id SYS_DROP(0xff0014);  // tagged ids of fields to clear in a set
constexpr zl::u32_id SYS_FD(0xff0015);          // a passed file descriptor
constexpr zl::string_id SYS_BUNDLE(0xff001a);   // bundle name of an install request
constexpr zl::string_array_id SYS_ORIGIN(0xff001c);

constexpr uint32_t SYS_STATUS_ERROR = 2;
// First field number of the bus's own keys.
constexpr uint32_t SYS_FIRST = 0xff0000;

// --- standard object keys ----------------------------------------------------

constexpr zl::u32_id STD_ID(0xfe0001);
constexpr zl::message_array_id STD_LIST(0xfe0002);
constexpr zl::u32_id STD_COOKIE(0xfe0003);  // paging position; 0xffffffff = none
constexpr zl::u32_id STD_LIMIT(0xfe0004);
constexpr zl::bool_id STD_FINAL(0xfe0005);   // last result or page
constexpr zl::u32_id STD_NEXTID(0xfe0006);   // id to place before / next id of a listing
constexpr zl::bool_id STD_DYNAMIC(0xfe0007);
constexpr zl::bool_id STD_INVALID(0xfe0008);
constexpr zl::string_id STD_COMMENT(0xfe0009);
constexpr zl::bool_id STD_DISABLED(0xfe000a);
constexpr zl::u32_id STD_FLAGS(0xfe000c);    // save flags (default 5)
constexpr zl::bool_id STD_DEFAULT(0xfe000d);
constexpr zl::string_id STD_NAME(0xfe0010);
constexpr zl::u32_id STD_FORMAT(0xfe0012);   // store format marker
constexpr zl::u32_id STD_REMOVED(0xfe0013);  // written as u32 1
constexpr zl::u32_id STD_COUNT(0xfe0019);
constexpr zl::message_id STD_POSITION(0xfe001b);
constexpr zl::string_array_id STD_NOTES(0xfe001c);
constexpr zl::message_id STD_DEFAULTS(0xfe001d);
constexpr zl::u32_id STD_QIDX(0xfe001f);

constexpr uint32_t STD_FLAGS_DEFAULT = 5;

// --- commands (SYS_CMD) -------------------------------------------------------

constexpr uint32_t CMD_SHUTDOWN = 0xfe0001;
constexpr uint32_t CMD_GETOBJ = 0xfe0002;
constexpr uint32_t CMD_SETOBJ = 0xfe0003;
constexpr uint32_t CMD_GETALL = 0xfe0004;
constexpr uint32_t CMD_ADDOBJ = 0xfe0005;
constexpr uint32_t CMD_REMOVEOBJ = 0xfe0006;
constexpr uint32_t CMD_MOVEOBJ = 0xfe0007;
constexpr uint32_t CMD_START = 0xfe0008;
constexpr uint32_t CMD_POLL = 0xfe0009;
constexpr uint32_t CMD_NOTIFY = 0xfe000b;
constexpr uint32_t CMD_SUBSCRIBE = 0xfe000c;
constexpr uint32_t CMD_GET = 0xfe000d;
constexpr uint32_t CMD_SET = 0xfe000e;
constexpr uint32_t CMD_RESET = 0xfe000f;
constexpr uint32_t CMD_UNSUBSCRIBE = 0xfe0010;
constexpr uint32_t CMD_CANCEL = 0xfe0011;        // cancel / stop a job
constexpr uint32_t CMD_DISCONNECTED = 0xfe0014;  // a peer went away; SYS_FROM = its path
constexpr uint32_t CMD_GETCOUNT = 0xfe0015;
constexpr uint32_t CMD_STOPGETALL = 0xfe0018;
constexpr uint32_t CMD_REMOVEBYNAME = 0xfe001a;

// --- error codes (SYS_ERRNO) --------------------------------------------------

constexpr uint32_t ERR_DENIED = 0xfe0001;
constexpr uint32_t ERR_NOPATH = 0xfe0002;   // destination does not exist
constexpr uint32_t ERR_NOTIMP = 0xfe0003;
constexpr uint32_t ERR_NOTFOUND = 0xfe0004;
constexpr uint32_t ERR_BADARG = 0xfe0005;   // missing or unreadable argument
constexpr uint32_t ERR_FAILED = 0xfe0006;
constexpr uint32_t ERR_EXISTS = 0xfe0007;
constexpr uint32_t ERR_INVALID = 0xfe0008;
constexpr uint32_t ERR_INUSE = 0xfe0009;    // also the access-policy refusal (empty text)
constexpr uint32_t ERR_TOOLONG = 0xfe000a;
constexpr uint32_t ERR_BUSY = 0xfe000c;
constexpr uint32_t ERR_TIMEOUT = 0xfe000d;  // no reply in time

// Control commands at [service] that act on one table of a faketable
// process, for tests that change a stand-in while it runs (never subject to
// rules). u32 1 names the table's handler in each:
//   0xfa0010 add:    str 2 = objects in the fixture's form (one object or an
//                    array; "repeat", "from", "count" and "grow" as in a
//                    fixture, no "id"): added as CMD_ADDOBJ adds them (ids
//                    from the table, notices sent, no write log entry); the
//                    reply holds u32[] 1 their ids.
//   0xfa0011 notify: msg 2 = a notice, sent to the table's subscribers of
//                    the code u32 3, else its SYS_CMD, else CMD_NOTIFY.
//   0xfa0012 send:   msg 2 = a request (SYS_TO and SYS_CMD set) sent from
//                    the table, as if it asked itself; the reply is the
//                    answer (u32 3: time-out in ms, default 5000). Without
//                    u32 1 it is sent from the looper, path [service].
//   0xfa0013 table:  the reply holds u32 1 the subscriptions the table
//                    holds, u32 2 the get-all requests it answered and u32 3
//                    the objects those replies held.
#pragma once

#include <stdint.h>

#include "platform/qmsg/looper.h"
#include "platform/qmsg/message.h"

namespace faketable {

enum : uint32_t {
  CMD_FT_ADD = 0xfa0010,
  CMD_FT_NOTIFY = 0xfa0011,
  CMD_FT_SEND = 0xfa0012,
  CMD_FT_TABLE = 0xfa0013,
};

bool isTableControl(unsigned cmd);
// The answer to a table control sent to `loop`, whose handlers are all
// FakeTables.
zl::message tableControl(zl::Looper& loop, const zl::message& req, unsigned cmd);

}  // namespace faketable

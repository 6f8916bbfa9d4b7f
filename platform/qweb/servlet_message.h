// The bus form of a servlet call: the web front end sends a request message
// to the servlet's handler and writes the reply out as the HTTP response.
//
// Request (SYS_CMD = CMD_SERVLET_REQUEST):
//   1 string      method ("GET", "POST", ...)
//   2 string      request string: path and query as received
//   3 string[]    header names      } same length, in order; repeats kept
//   4 string[]    header values     }
//   5 raw         body
//   6 IPAddr6     client address (IPv4 mapped)
//   7 u32         client port
// Reply:
//   1 u32         status
//   2 string      status text ("" = standard phrase)
//   3, 4          response header names / values as above
//   5 raw         body
// A bus error reply (or none) becomes 502 at the front end. A flattened
// message holds at most 1 MiB, so bodies are bounded by MAX_BODY both ways.
#pragma once

#include "platform/qmsg/keys.h"
#include "platform/qmsg/message.h"
#include "platform/qweb/request.h"
#include "platform/qweb/response.h"

namespace web {

enum : unsigned {
  CMD_SERVLET_REQUEST = 0x570001,
  MAX_BODY = 960u * 1024,  // room for the headers within the bus's 1 MiB
};

namespace servlet_keys {
constexpr zl::string_id METHOD(1);
constexpr zl::string_id TARGET(2);
constexpr zl::u32_id STATUS(1);
constexpr zl::string_id STATUS_TEXT(2);
constexpr zl::string_array_id HEADER_NAMES(3);
constexpr zl::string_array_id HEADER_VALUES(4);
constexpr zl::raw_id BODY(5);
constexpr zl::addr6_id CLIENT(6);
constexpr zl::u32_id CLIENT_PORT(7);
}  // namespace servlet_keys

// Request <-> message. fromMessage is false for a message without method or
// request string, with unpaired or bad header fields.
zl::message requestToMessage(const Request& req, unsigned clientPort = 0);
bool requestFromMessage(const zl::message& m, Request& req);
zl::message responseToMessage(const Response& resp);
bool responseFromMessage(const zl::message& m, Response& resp);

}  // namespace web

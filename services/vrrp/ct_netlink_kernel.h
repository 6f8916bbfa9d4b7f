// The kernel side of conntrack sync: ctnetlink requests (create, update,
// delete, get, dump), the kernel's acknowledgement, and the reader of the
// messages the kernel sends (events, dump parts, errors, done).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/function.h"
#include "services/vrrp/ct_netlink_attr.h"
#include "services/vrrp/ct_netlink_object.h"

namespace vrrp {

enum CtRequest : unsigned {
  REQ_CT_CREATE, REQ_CT_UPDATE, REQ_CT_DELETE, REQ_EXP_CREATE, REQ_EXP_UPDATE, REQ_EXP_DELETE,
  REQ_CT_GET, REQ_CT_DUMP
};

// Writes the error line "<role>: <text> (<errno>) - <error text>" (warning);
// nothing for error number 0.
void ctLogError(const char* role, const char* text, int err);

// Fills `b` (host-order mode) with one request: netlink header, netfilter
// header and the object's attributes (`o` is ignored for a dump, which names
// `family`). False when the builder ran out of room.
bool buildRequest(AttrBuilder& b, unsigned req, const CtObject* o, uint32_t seq, uint8_t family);

// One sendmsg to the kernel. 0, or minus the error number (logged
// "NL send error").
int nlSend(int fd, const AttrBuilder& b, const char* role);

// Reads the kernel's answer to a request: 0 for success or no data, minus
// the error number otherwise (-22 for a malformed answer).
int nlReadAck(int fd, const char* role);
// The same checks over an answer already read.
int nlAckResult(const uint8_t* p, size_t n);

// One message the kernel sent.
struct NlMessage {
  enum Kind { ERROR, DONE, CT_NEW, CT_UPDATE, CT_DELETE, EXP_NEW, EXP_UPDATE, EXP_DELETE } kind;
  uint8_t family = 0;
  int error = 0;                  // ERROR: the error field
  const uint8_t* attrs = nullptr;  // the attributes after the 20 header bytes
  size_t len = 0;
};

// Walks the messages of one read. A message shorter than 16 bytes, longer
// than what is left or with a length below 20 drops the rest. Returns the
// number of messages handed to `cb`.
unsigned nlReadMessages(const uint8_t* p, size_t n, const function<void(const NlMessage&)>& cb);

}  // namespace vrrp

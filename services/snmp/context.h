// Request processing: one received SNMP message in, the bytes of its reply
// (or nothing: the message is dropped) out.
//
// v3: the user-based security model. A request for another engine ID, from
// an unknown user (or one the user's prefixes do not allow), below the
// user's security level, with a wrong digest, outside the time window or
// that cannot be decrypted is answered with a Report of the usmStats counter
// (when the request is reportable); a Report about the time window is
// signed so the manager can take the engine's time from it.
//
// v1 and v2c: the community must exist, be enabled, be no v3-only row and
// allow the sender's address; get, get-next, get-bulk and set are answered
// from the MIB tree. v2c answers missing objects and instances and the end
// of the tree with the exception values; v1 answers them with noSuchName and
// the index of the variable. A reply that would exceed the reply limit
// becomes tooBig (get-bulk answers the varbinds that fit, within at most
// 1472 bytes of varbinds or four times the request's size, whichever is
// more, so that the agent is no amplifier). A set is
// checked for every variable first and then applied in order; when applying
// one fails, the ones before it are set back.
#pragma once

#include "core/addr.h"
#include "core/ostream.h"
#include "core/string.h"
#include "core/vector.h"

class Community;
class CommunityTable;
class MibTree;

struct AgentView {
  MibTree* mib = nullptr;
  const CommunityTable* communities = nullptr;
  ostream* info = nullptr;   // one line per request, without community names (ended, not flushed)
  ostream* debug = nullptr;  // errors of the request
  unsigned maxReply = 65507;  // largest reply datagram
  // The v3 engine.
  string engineId;
  uint32_t engineBoots = 0;
  uint32_t engineTime = 0;    // seconds since the agent started
  uint32_t* usmStats = nullptr;  // six counters (unsupported levels .. decryption errors)
};

// `forced`: the community of a bus-carried request (no name or address
// check); null for UDP requests. True when `reply` holds the reply to send.
bool processRequest(AgentView& agent, const unsigned char* data, unsigned len, const IPAddr6& from,
                    const Community* forced, vector<unsigned char>& reply);

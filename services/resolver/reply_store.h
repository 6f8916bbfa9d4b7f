// Storing an upstream reply: which of its records the cache may take.
#pragma once

#include "core/string.h"

class DnsMessage;
class DnsResolver;

// Stores what the cache may keep of `reply`, the answer to a query for its
// question name:
// - only records whose owner name goes to the same upstream as the question
//   (a forwarding entry's server speaks for that entry's names, and only the
//   forwarding entry's server speaks for them);
// - no record set larger than the cache keeps of a name and type (such a set
//   is passed on whole and not stored).
// True when the answer section was stored whole, so that the answer can be
// read back from the cache.
bool storeReply(DnsResolver& res, const DnsMessage& reply, const string& addressList);

// ContentDirectory Browse over a media index, with its DIDL-Lite result.
#pragma once

#include <stdint.h>

#include "core/string.h"
#include "core/vector.h"
#include "services/upnp/media_index.h"
#include "services/upnp/xml.h"

namespace upnp {

// At most this many objects in one Browse answer.
constexpr unsigned MAX_BROWSE_RESULTS = 5000;

struct BrowseSource {
  const vector<MediaItem>* items = nullptr;
  bool busy = false;        // indexing: every Browse answers 501
  string base;              // "http://<interface address>:2828"
  uint32_t serverId = 0;
  string salt;
  uint32_t updateId = 1;
  unsigned maxResults = MAX_BROWSE_RESULTS;  // tests lower it
};

// The DIDL-Lite element of item `index` ("container" or "item").
XmlElement didlObject(const BrowseSource& src, int32_t index);
// The empty DIDL-Lite root with its namespaces.
XmlElement didlRoot();

// Browse: `in` holds ObjectID, BrowseFlag, Filter, StartingIndex,
// RequestedCount, SortCriteria (numbers already checked as ui4); appends
// Result (the DIDL-Lite document on one line, not yet escaped for the SOAP
// body), NumberReturned, TotalMatches and UpdateID. Returns 0, 501 (busy or
// no such object) or 402 (unknown BrowseFlag).
unsigned browse(const BrowseSource& src, const vector<string>& in, vector<string>& out);

}  // namespace upnp

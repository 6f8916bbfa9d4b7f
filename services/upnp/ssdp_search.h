// The check of an SSDP M-SEARCH datagram: what a search must carry before
// the announcer answers it.
#pragma once

#include "core/string.h"

namespace upnp {

constexpr const char* SSDP_GROUP = "239.255.255.250";
constexpr unsigned SSDP_PORT = 1900;
constexpr unsigned SSDP_MAX_AGE = 3600;
constexpr unsigned SSDP_RECV_BUFFER = 4096;

// True when the datagram is a search to answer: the start line is exactly
// "M-SEARCH * HTTP/1.1", HOST exactly "239.255.255.250:1900", MAN exactly
// "\"ssdp:discover\"" (quotes included), and MX and ST are present (MX's
// value is not used). `searchTarget` then holds the ST value.
bool parseSearch(const char* data, unsigned len, string& searchTarget);

}  // namespace upnp

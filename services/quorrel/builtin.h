// The built-in link (conn purpose 1): no key is compiled in; the peer key
// and the object name come from the file /zelu/etc/quorrel-builtin.
#pragma once

#include "core/string.h"
#include "core/vector.h"

// Reads the file: lines "peer-id <64 hex digits>" and "name <text>" (other
// lines and '#' comments are skipped). False when the file is missing or
// either value is absent or bad; the item then shows "can not start".
bool builtinLink(vector<unsigned char>& peerKey, string& name);

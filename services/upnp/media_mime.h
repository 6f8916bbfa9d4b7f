// The media server's file types: extension, UPnP class and MIME type, in a
// fixed order (a row's position is its MIME index). Extensions match
// exactly, case-sensitively; a file whose extension is not listed is not
// published.
#pragma once

namespace upnp {

struct MimeTableEntry {
  const char* extension;
  const char* upnpClass;
  const char* mimeType;
};

constexpr int MIME_TABLE_SIZE = 61;

// Row i of the table (0 <= i < MIME_TABLE_SIZE).
const MimeTableEntry& mimeEntry(int index);
// The first row whose extension is `ext` (length `len`), -1 when none.
int findMime(const char* ext, unsigned len);

}  // namespace upnp

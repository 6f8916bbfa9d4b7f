// The post-log "/flash/postlog": entries appended as bare text, no line end
// and nothing between entries.
#pragma once

namespace sg {

// Appends one entry; the file is made with mode 0644 when missing and never
// followed through a symbolic link. A file that does not open drops it.
void appendPostlog(const char* text);

}  // namespace sg

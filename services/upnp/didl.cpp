// DIDL-Lite objects and the Browse action of ContentDirectory.
#include "services/upnp/didl.h"

#include <stdlib.h>

#include "platform/qmsg/format.h"
#include "services/upnp/media_mime.h"

namespace upnp {

namespace {

// Positions in browse's argument list. IN_SORT is the last, so the size check against it ensures
// that all six are there.
enum { IN_OBJECT, IN_FLAG, IN_FILTER, IN_START, IN_COUNT, IN_SORT };

// The object id: a decimal number; -1 for anything that is no item index.
int64_t objectIndex(const string& text) {
  const char* p = text.c_str();
  char* end = nullptr;
  // Text after the digits is ignored, so 12abc reads as 12. A negative number, or one clamped at
  // the 64-bit limit, is passed on and fails browse's range check.
  long long v = strtoll(p, &end, 10);
  if (end == p) return 0;  // no digits reads as 0, as atoi does
  return v;
}

// The end of the one-line DIDL text: CR LF pairs become blanks.
string oneLine(const string& text) {
  string out;
  out.reserve(text.size());
  for (unsigned i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

XmlElement didlRoot() {
  XmlElement root("DIDL-Lite");
  addAttribute(root, "xmlns:dc", "http://purl.org/dc/elements/1.1/");
  addAttribute(root, "xmlns:upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/");
  addAttribute(root, "xmlns", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
  return root;
}

XmlElement didlObject(const BrowseSource& src, int32_t index) {
  // No range check here: browse checks the requested index, and the child indexes must already be
  // valid in the media index.
  const MediaItem& it = (*src.items)[unsigned(index)];
  // A negative mimeIndex marks a container, which has no entry in the MIME table, so it is handled
  // before mimeEntry is asked.
  if (it.mimeIndex < 0) {
    XmlElement c("container");
    addAttribute(c, "id", zl::str("%d", index));
    addAttribute(c, "parentID", zl::str("%d", it.parent));
    addAttribute(c, "restricted", "1");
    addAttribute(c, "childCount", zl::str("%u", unsigned(it.children.size())));
    addChild(c, "dc:title", it.title);
    addChild(c, "upnp:class", "object.container");
    return c;
  }
  const MimeTableEntry& mime = mimeEntry(it.mimeIndex);
  XmlElement e("item");
  addAttribute(e, "id", zl::str("%d", index));
  addAttribute(e, "parentID", zl::str("%d", it.parent));
  addAttribute(e, "restricted", "1");
  addChild(e, "dc:title", it.title);
  addChild(e, "upnp:class", mime.upnpClass);
  // The last path part is the same index as the id attribute: server 7, salt abc and index 12 give
  // /MediaItems/7/abc/12 after the base.
  XmlElement& res = addChild(e, "res",
                             zl::str("%s/MediaItems/%u/%s/%d", src.base.c_str(), src.serverId, src.salt.c_str(), index));
  addAttribute(res, "xmlns:dlna", "urn:schemas-dlna-org:metadata-1-0/");
  addAttribute(res, "size", zl::str("%llu", static_cast<unsigned long long>(it.size)));
  // OP=01 announces seeking by byte range but not by time, CI=0 content that is not converted.
  addAttribute(res, "protocolInfo", zl::str("http-get:*:%s:DLNA.ORG_OP=01;DLNA.ORG_CI=0", mime.mimeType));
  return e;
}

unsigned browse(const BrowseSource& src, const vector<string>& in, vector<string>& out) {
  if (in.size() <= IN_SORT || !src.items) return 402;
  int64_t object = objectIndex(in[IN_OBJECT]);
  // Compared in 64 bits before the index is narrowed; otherwise 4294967296 would wrap to 0 and
  // show item 0.
  if (src.busy || object < 0 || object >= int64_t(src.items->size())) return 501;
  const MediaItem& it = (*src.items)[unsigned(object)];
  XmlElement root = didlRoot();
  uint64_t returned = 0, total = 0;
  if (in[IN_FLAG] == "BrowseDirectChildren") {
    // Both numbers are ui4: their sum is taken in 64 bits, and one answer
    // holds at most maxResults (MAX_BROWSE_RESULTS) objects.
    uint64_t start = strtoull(in[IN_START].c_str(), nullptr, 10);
    uint64_t count = strtoull(in[IN_COUNT].c_str(), nullptr, 10);
    if (count > src.maxResults) count = src.maxResults;
    uint64_t children = it.children.size();
    uint64_t end = start + count;
    // With 7 children, start 4 and count 10, end drops from 14 to 7 and 3 objects are returned. A
    // start beyond the children leaves the loop unentered: nothing is returned and the total is
    // still 7.
    if (end > children) end = children;
    for (uint64_t k = start; k < end; ++k) {
      appendElement(root, didlObject(src, it.children[unsigned(k)]));
      ++returned;
    }
    total = children;
  } else if (in[IN_FLAG] == "BrowseMetadata") {
    appendElement(root, didlObject(src, int32_t(object)));
    returned = total = 1;
  } else {
    return 402;
  }
  // Results are appended only after the flag was accepted, so an error leaves out untouched.
  out.push_back(oneLine(serializeXml(root)));
  out.push_back(zl::str("%llu", static_cast<unsigned long long>(returned)));
  out.push_back(zl::str("%llu", static_cast<unsigned long long>(total)));
  out.push_back(zl::str("%u", src.updateId));
  return 0;
}

}  // namespace upnp

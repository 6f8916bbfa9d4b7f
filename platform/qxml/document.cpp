/*
 * Turns XML text into flat element lists that can be searched by number. load() resolves a path to
 * files, readFile() brings each into memory, and loadText() runs the pull reader over it and
 * builds a Document. That Document joins docs_ once the reader has reached the end, so a broken
 * one leaves just a line in errors_. Both lists grow from call to call, so several loads add up in
 * one collection.
 */
#include "platform/qxml/document.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qxml/xml_stream_reader.h"

namespace xml {

namespace {

// Cuts after the last colon, so "x:port" gives "port"; a name without a colon comes back whole.
string localName(const string& qname) {
  const char* s = qname.c_str();
  const char* colon = strrchr(s, ':');
  return colon ? string(colon + 1) : qname;
}

// The whole file, at most `limit` bytes; false when it cannot be read or is
// larger.
bool readFile(const string& path, string& out, string& why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  struct stat st;
  // Tested on the open descriptor, so the answer holds for the very object read below. A directory
  // named "x.xml" ends here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    why = "not a regular file";
    return false;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // Tested before the append, so out never exceeds the bound; exactly 1048576 bytes still pass.
    if (out.size() + size_t(n) > DocumentCollection::MAX_DOCUMENT) {
      close(fd);
      why = "document too large";
      return false;
    }
    out.append(buf, unsigned(n));
  }
  close(fd);
  return true;
}

}  // namespace

const string* Element::attr(unsigned c) const {
  // All unnumbered names share code 0, so a search for it would match an arbitrary one.
  if (!c) return nullptr;
  for (const Attribute& a : attributes)
    if (a.code == c) return &a.value;
  return nullptr;
}

bool DocumentCollection::loadText(const string& text, const string& source) {
  XmlStreamReader::Limits lim;
  lim.maxSize = MAX_DOCUMENT;
  XmlStreamReader r(text.data(), text.size(), lim);
  Document doc;
  doc.source = source;
  vector<int> open;  // indexes of the open elements
  for (;;) {
    XmlStreamReader::Event ev = r.next();
    if (ev == XmlStreamReader::ERROR) {
      errors_.push_back(source + ": " + r.errorText());
      return false;
    }
    if (ev == XmlStreamReader::END_DOCUMENT) break;
    if (ev == XmlStreamReader::END_ELEMENT) {
      if (!open.empty()) open.pop_back();
      continue;
    }
    Element e;
    e.name = localName(r.name());
    e.code = elementCode(e.name);
    e.depth = r.depth();
    // The innermost open element is the parent, and just the root finds the stack empty.
    e.parent = open.empty() ? -1 : open.back();
    for (const XmlAttribute& a : r.attributes()) {
      Attribute at;
      at.name = localName(a.name);
      at.code = attributeCode(at.name);
      at.value = a.value;
      e.attributes.push_back(static_cast<Attribute&&>(at));
    }
    // The size before the push is the index this element is about to get.
    open.push_back(int(doc.elements.size()));
    doc.elements.push_back(static_cast<Element&&>(e));
  }
  docs_.push_back(static_cast<Document&&>(doc));
  return true;
}

bool DocumentCollection::load(const string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    errors_.push_back(path + ": " + strerror(errno));
    return false;
  }
  vector<string> files;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) {
      errors_.push_back(path + ": " + strerror(errno));
      return false;
    }
    while (dirent* de = readdir(d)) {
      size_t n = strlen(de->d_name);
      if (n > 4 && strcmp(de->d_name + n - 4, ".xml") == 0 && de->d_name[0] != '.')
        files.push_back(path + "/" + de->d_name);
    }
    closedir(d);
    // Name order, so the documents come in the same order every time.
    for (unsigned i = 1; i < files.size(); ++i)
      for (unsigned j = i; j > 0 && strcmp(files[j - 1].c_str(), files[j].c_str()) > 0; --j) {
        string t = files[j];
        files[j] = files[j - 1];
        files[j - 1] = t;
      }
  } else {
    files.push_back(path);
  }
  // One good document is enough for true. An empty directory gives false without adding an error.
  bool any = false;
  for (const string& f : files) {
    string text, why;
    if (!readFile(f, text, why)) {
      errors_.push_back(f + ": " + why);
      continue;
    }
    if (loadText(text, f)) any = true;
  }
  return any;
}

void DocumentCollection::forEach(unsigned c, const function<void(const Element&)>& fn) const {
  for (const Document& d : docs_)
    for (const Element& e : d.elements)
      if (e.code == c) fn(e);
}

}  // namespace xml

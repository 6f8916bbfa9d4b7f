// The engine's side of the object cache: the cache decision and lookup,
// and serving a stored copy (whole, in ranges, or as 304).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/iostream.h"
#include "platform/qmsg/util.h"
#include "services/velcache/cache.h"
#include "services/velcache/http_date.h"
#include "services/velcache/proxy.h"

namespace {

// Bodies up to this size are sent together with the header.
const int64_t SMALL_BODY = 16384;

string boundaryFor(const string& hex) { return "VELCACHE_" + hex.substr(0, 16); }

}  // namespace

CacheCopy::~CacheCopy() { obj->release(); }

ClientConn::~ClientConn() { delete copy; }

string Proxy::cacheKey(const ClientConn* c) const { return requestUrl(c); }

void Proxy::cacheReset(ClientConn* c) {
  delete c->copy;
  c->copy = nullptr;
  c->cacheDecided = c->notCacheable = c->cacheExcluded = c->transparent = false;
}

void Proxy::setTrafficClass(ClientConn* c, int tos) {
  if (c->tos == tos || c->fd < 0) return;
  c->tos = tos;
  if (c->remote.ss_family == AF_INET6)
    setsockopt(c->fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  else
    setsockopt(c->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

// ---- decision and lookup --------------------------------------------------------

bool Proxy::cacheDecision(ClientConn* c) {
  if (c->cacheDecided) return false;
  c->cacheDecided = true;
  if (!cache) return false;
  // A request with a body is not answered from the cache: the rest of the
  // body would arrive as a request of its own.
  const ProxyRequest& r = c->req;
  bool body = (r.bodyMode == BODY_LENGTH && r.meta.contentLength > 0) || r.bodyMode == BODY_CHUNKED;
  if (!r.cacheable() || body) {
    ++cache->counters[CC_NOT_CACHEABLE];
    c->notCacheable = true;
    return false;
  }
  if (cache->match(aclInput(c)) == 1) {
    ++cache->counters[CC_RULE_EXCLUDED];
    c->cacheExcluded = true;
    return false;
  }
  if (!cache->usable()) return false;
  // A hit may be sent and its exchange ended inside the lookup.
  if (cacheLookup(c)) return true;
  if (!c->copy) c->logNote = "action=allow cache=MISS";
  return false;
}

// Opens a key's object file and reads its head; null (and the file
// removed when broken) when there is no usable copy.
OpenObject* Proxy::openCacheObject(const string& key) {
  Cache& k = *cache;
  string hex = Cache::keyHex(key);
  string path = k.objectPath(hex);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  OpenObject* o = new OpenObject;
  o->fd = fd;
  o->key = key;
  o->hex = hex;
  CacheObjectHead& h = o->head;
  struct stat st;
  bool whole = false;
  bool ok = readCacheObject(fd, &h, &o->start, &whole) == 0;
  // A file read whole has its size known.
  if (ok && whole)
    st.st_size = off_t(o->start.size());
  else
    ok = ok && fstat(fd, &st) == 0;
  o->fileSize = ok ? uint64_t(st.st_size) : 0;
  if (ok && h.key != key) {
    cout << "hash codes match but URIs - not: " << h.key << " and " << key << endl;
    ok = false;
  }
  // A body shorter than its record says is a broken file.
  if (ok && h.meta.contentLength >= 0 && uint64_t(st.st_size) < uint64_t(h.bodyOffset) + uint64_t(h.meta.contentLength))
    ok = false;
  if (!ok) {
    o->release();
    k.removeObject(hex);
    return nullptr;
  }
  // The start is kept only as far as serving uses it: a small body whole.
  if (o->start.size() > uint64_t(h.bodyOffset) + SMALL_BODY) o->start.clear();
  if (h.meta.date) o->date = formatHttpDate(time_t(h.meta.date));
  return o;
}

bool Proxy::cacheLookup(ClientConn* c) {
  ProxyRequest& r = c->req;
  Cache& k = *cache;
  string key = cacheKey(c);
  OpenObject* obj = k.findOpen(key);
  if (obj) {
    obj->ref();
  } else {
    obj = openCacheObject(key);
    if (!obj) {
      ++k.counters[CC_MISSES];
      return false;
    }
    k.keepOpen(obj);
  }
  CacheCopy* copy = new CacheCopy(obj);
  obj->release();
  const CacheObjectHead& h = obj->head;
  const string& hex = obj->hex;
  // Requests with cookies use only copies the origin marked for shared caches.
  if (r.headers.find("Cookie") >= 0 && !(h.meta.flags & META_SHARED)) {
    delete copy;
    ++k.counters[CC_MISSES];
    return false;
  }
  copy->age = cacheCurrentAge(h.meta, now);
  copy->meta.age = int32_t(copy->age);

  LookupInput in;
  in.stored = &copy->meta;
  in.storedEtag = &h.etag;
  in.request = &r.meta;
  in.requestVary = r.headers.find("Vary") >= 0;
  in.urlHasQuery = key.find('?') >= 0;
  in.requestHasExpires = r.headers.find("Expires") >= 0;
  in.ifNoneMatch = r.headers.value("If-None-Match");
  in.ifModifiedSince = r.headers.value("If-Modified-Since");
  in.now = now;
  in.maxLifetime = k.maxLifetime();
  if (in.requestVary) ++k.counters[CC_VARY];
  if (r.meta.flags & META_NO_CACHE) ++k.counters[CC_NOT_CACHEABLE];
  int counter;
  LookupVerdict v = cacheDecide(in, &counter);
  if (counter >= 0) ++k.counters[counter];
  if (v == LV_REMOVE) {
    cout << "Cache::lookup(): URI is expired and cannot validate: " << key << endl;
    string gone = hex;
    delete copy;
    k.removeObject(gone);
    ++k.counters[CC_EXPIRED_REMOVED];
    ++k.counters[CC_MISSES];
    return false;
  }
  ++k.lookups;
  k.record(hex);
  c->copy = copy;
  if (v == LV_SERVE) {
    c->logNote = "action=allow cache=HIT";
    serveCopy(c, false, false);
    return true;
  }
  if (v == LV_NOT_MODIFIED) {
    c->logNote = "action=allow cache=HIT";
    ++k.counters[CC_HITS];
    answerNotModified(c);
    return true;
  }
  // Revalidation: the origin is asked with the copy's validator unless the
  // client brought its own.
  copy->revalidating = true;
  copy->clientConditional = in.ifNoneMatch || in.ifModifiedSince;
  if (!copy->clientConditional) {
    if (!h.etag.empty())
      r.headers.add("If-None-Match", h.etag);
    else
      r.headers.add("If-Modified-Since", formatHttpDate(h.meta.lastModified ? time_t(h.meta.lastModified) : now));
  }
  return false;
}

// ---- serving ----------------------------------------------------------------------

void Proxy::answerNotModified(ClientConn* c) {
  const CacheObjectHead& h = c->copy->obj->head;
  c->own.generate(c->req.protocol == PROTO_HTTP11 ? PROTO_HTTP11 : PROTO_HTTP10, 304, now);
  if (h.meta.lastModified) c->own.headers.add("Last-Modified", formatHttpDate(h.meta.lastModified));
  if (!h.etag.empty()) c->own.headers.add("ETag", h.etag);
  c->own.parseHeader();
  c->own.compose();
  delete c->copy;
  c->copy = nullptr;
  c->ownBody.clear();
  c->ownBodyPos = 0;
  c->ownAnswer = true;
  c->flags |= CF_CLOSE_AFTER;
  c->ring.clear();
  c->state = WRITE_HEADER;
  updatePoll(c);
}

void Proxy::serveCopy(ClientConn* c, bool afterValidation, bool stale) {
  CacheCopy* copy = c->copy;
  ProxyRequest& r = c->req;
  const OpenObject& o = *copy->obj;
  const CacheObjectHead& h = o.head;
  copy->revalidating = false;
  bool client11 = r.protocol == PROTO_HTTP11;
  int64_t length = h.meta.contentLength;
  vector<ByteRange> ranges;
  if (!r.ranges.empty() && h.meta.status == 200 && length > 0) {
    ranges = resolveRanges(r.ranges, length);
    if (ranges.empty()) {
      // Nothing of the object is asked for.
      delete c->copy;
      c->copy = nullptr;
      c->own.generate(client11 ? PROTO_HTTP11 : PROTO_HTTP10, 416, now);
      c->own.headers.set("Content-Range", "bytes */" + to_string(unsigned(length)));
      c->own.parseHeader();
      c->own.compose();
      c->ownBody.clear();
      c->ownBodyPos = 0;
      c->ownAnswer = true;
      c->flags |= CF_CLOSE_AFTER;
      c->ring.clear();
      c->state = WRITE_HEADER;
      updatePoll(c);
      return;
    }
  }
  string out;
  // Room for the whole header and a small body: one allocation.
  out.reserve(256 + h.reason.size() + h.contentType.size() + h.headerText.size() +
              (length > 0 && length <= SMALL_BODY ? unsigned(length) : 0));
  out += protocolName(client11 ? PROTO_HTTP11 : PROTO_HTTP10);
  out += " ";
  auto add = [&out](const char* name, const string& value) {
    out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  };
  const string& type = h.contentType;
  string boundary;
  vector<string> partHeads;
  if (ranges.empty()) {
    out += to_string(unsigned(h.meta.status));
    out += " ";
    out += h.reason;
  } else {
    out += "206 Partial Content";
  }
  add("Date", o.date.empty() ? formatHttpDate(now) : o.date);
  add("Age", afterValidation ? string("0") : to_string(unsigned(copy->age < 0 ? 0 : copy->age)));
  if (ranges.size() == 1) {
    char cr[80];
    snprintf(cr, sizeof cr, "bytes %d-%d/%lld", ranges[0].first, ranges[0].last, (long long)length);
    add("Content-range", string(cr));
    if (!type.empty()) add("Content-type", type);
    add("Content-length", to_string(unsigned(ranges[0].last - ranges[0].first + 1)));
  } else if (ranges.size() > 1) {
    boundary = boundaryFor(o.hex);
    add("Content-type", "multipart/byteranges; boundary=" + boundary);
    uint64_t total = 0;
    for (const ByteRange& b : ranges) {
      char cr[80];
      snprintf(cr, sizeof cr, "bytes %d-%d/%lld", b.first, b.last, (long long)length);
      string ph = "\r\n--" + boundary + "\r\nContent-type: " + type + "\r\nContent-range: " + cr + "\r\n\r\n";
      total += ph.size() + uint64_t(b.last - b.first + 1);
      partHeads.push_back(ph);
    }
    total += boundary.size() + 8;
    add("Content-length", to_string(total));
  } else {
    if (length >= 0) add("Content-length", to_string(unsigned(length)));
    if (!type.empty()) add("Content-type", type);
  }
  if (stale) {
    add("Warning", string("110 Response is stale"));
    add("Warning", string("111 Revalidation failed"));
  }
  if (r.keepAlive < 1 || length < 0) {
    add("Connection", string("close"));
    c->flags |= CF_CLOSE_AFTER;
  } else if (!client11) {
    add("Connection", string("Keep-Alive"));
    add("Keep-Alive", string("300"));
  }
  out += "\r\n";
  out += h.headerText;

  copy->pieces.clear();
  copy->piece = 0;
  copy->textPos = 0;
  CacheCopy::Piece p;
  p.text.swap(out);
  copy->pieces.push_back(std::move(p));
  if (ranges.empty()) {
    // A small body is read into the header's text: one send for both.
    string& text = copy->pieces[0].text;
    if (length > 0 && length <= SMALL_BODY && text.size() + uint32_t(length) <= 2 * SMALL_BODY) {
      if (uint64_t(h.bodyOffset) + uint64_t(length) <= o.start.size()) {
        text.append(o.start.data() + h.bodyOffset, unsigned(length));
        length = 0;
      } else {
        unsigned at = text.size();
        text.resize(at + unsigned(length));
        if (pread(o.fd, text.data() + at, size_t(length), off_t(h.bodyOffset)) == ssize_t(length))
          length = 0;
        else
          text.resize(at);
      }
    }
    if (length != 0) {
      CacheCopy::Piece b;
      b.offset = h.bodyOffset;
      // An object of unknown length runs to the end of the file.
      b.len = length >= 0 ? length : int64_t(o.fileSize) - int64_t(h.bodyOffset);
      // A body of known length that fits is held in a pipe from its first
      // hit on; its later hits send the pipe's pages.
      OpenObject& held = *copy->obj;
      if (length > 0 && !held.holdTried) {
        held.holdTried = true;
        if (uint64_t(length) <= held_body::MAX_LEN)
          held.bodyPipe = held_body::hold(held.fd, uint64_t(h.bodyOffset), uint32_t(length));
      }
      b.held = length > 0 && held.bodyPipe >= 0;
      copy->pieces.push_back(std::move(b));
    }
  } else {
    for (unsigned i = 0; i < ranges.size(); ++i) {
      if (ranges.size() > 1) {
        CacheCopy::Piece t;
        t.text = partHeads[i];
        copy->pieces.push_back(std::move(t));
      }
      CacheCopy::Piece b;
      b.offset = int64_t(h.bodyOffset) + ranges[i].first;
      b.len = ranges[i].last - ranges[i].first + 1;
      copy->pieces.push_back(std::move(b));
    }
    if (ranges.size() > 1) {
      CacheCopy::Piece t;
      t.text = "\r\n--" + boundary + "--\r\n";
      copy->pieces.push_back(std::move(t));
    }
  }
  ++cache->counters[CC_HITS];
  setTrafficClass(c, int(cache->dscp() << 2));
  // The header goes out corked with the body (MSG_MORE); the last segment
  // of a copy must not wait for the client's delayed acknowledgement.
  if (!c->noDelay) {
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->noDelay = true;
  }
  c->ring.clear();
  c->state = WRITE_HEADER;
  // The socket almost always has room: sending now saves a loop pass and
  // two changes of the watched events.
  if (cacheWrite(c) < 0) {
    closeConnection(c);
    return;
  }
  if (!c->dead && c->copy) updatePoll(c);
}

// Sends the copy's pieces; the exchange ends after the last one.
int Proxy::cacheWrite(ClientConn* c) {
  CacheCopy* copy = c->copy;
  int sent = 0;
  while (copy->piece < copy->pieces.size()) {
    CacheCopy::Piece& p = copy->pieces[copy->piece];
    ssize_t n;
    if (p.len < 0) {
      // Text followed by more goes out with it, not in a segment of its own.
      bool more = copy->piece + 1 < copy->pieces.size();
      n = send(c->fd, p.text.data() + copy->textPos, p.text.size() - copy->textPos, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n > 0) {
        copy->textPos += uint32_t(n);
        if (copy->textPos >= p.text.size()) {
          ++copy->piece;
          copy->textPos = 0;
        }
      }
    } else if (p.len == 0) {
      ++copy->piece;
      continue;
    } else if (p.held) {
      OpenObject& o = *copy->obj;
      n = heldSender_.send(c->fd, o.bodyPipe, uint32_t(p.len));
      if (n == -2) {
        // The pipe cannot serve (its pages left the file): the file does,
        // now and for later hits.
        held_body::drop(o.bodyPipe);
        o.bodyPipe = -1;
        p.held = false;
        continue;
      }
      if (n > 0) {
        // Whatever the socket did not take comes from the file.
        p.held = false;
        p.offset += n;
        p.len -= n;
        if (p.len == 0) ++copy->piece;
      }
    } else {
      off_t off = off_t(p.offset);
      n = sendfile(c->fd, copy->obj->fd, &off, size_t(p.len));
      if (n > 0) {
        p.offset += n;
        p.len -= n;
        if (p.len == 0) ++copy->piece;
      } else if (n == 0) {
        // The file ended early: the client cannot get what was announced.
        c->flags |= CF_CLOSE_AFTER;
        return -1;
      }
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return sent;
      return -1;
    }
    sent += int(n);
    countWrite(c, unsigned(n));
    counters.toClientsFromCache += uint64_t(n);
    if (p.len != 0 && p.len > 0) return sent;  // the socket took less than offered
  }
  delete c->copy;
  c->copy = nullptr;
  endOfExchange(c);
  return sent;
}

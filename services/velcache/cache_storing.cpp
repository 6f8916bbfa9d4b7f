// The object cache's side of a response from the origin: the answer to a
// revalidation, the stale copy when the origin cannot be reached, and
// storing a response while it is relayed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/iostream.h"
#include "services/velcache/cache.h"
#include "services/velcache/proxy.h"

namespace {

// A temporary file older than this is a leftover of a crash, not a store
// in progress.
const time_t STALE_TEMP_SECONDS = 600;

bool statusCacheable(unsigned s) { return s == 200 || s == 203 || s == 300 || s == 301 || s == 410; }

}  // namespace

// ---- revalidation answers -----------------------------------------------------------

bool Proxy::cacheRevalidated(ServerConn* s) {
  ClientConn* c = s->client;
  CacheCopy* copy = c->copy;
  if (!copy || !copy->revalidating) return false;
  if (s->resp.status == 304) {
    // The origin confirmed the copy; its exchange is over.
    s->resp.complete = true;
    c->ring.clear();
    if (s->resp.keepAlive < 1) s->flags |= CF_CLOSE_AFTER;
    unpair(c);
    releaseUpstream(s);
    c->logNote = "action=allow cache=HIT (after validation)";
    if (copy->clientConditional) {
      ++cache->counters[CC_HITS];
      answerNotModified(c);
    } else {
      serveCopy(c, true, false);
    }
    return true;
  }
  delete c->copy;
  c->copy = nullptr;
  s->resp.headers.add("X-Cache-Lookup", string("HIT"));
  c->logNote = "action=allow cache=MISS (after validation)";
  ++cache->counters[CC_REVALIDATED_NEW];
  return false;
}

bool Proxy::cacheServeStale(ClientConn* c) {
  if (!c->copy || !c->copy->revalidating || !cache) return false;
  c->logNote = "action=allow cache=HIT (stale, validation with server FAILED)";
  if (c->peer) {
    ServerConn* s = c->peer;
    unpair(c);
    destroy(s);
  }
  if (c->copy->clientConditional) {
    ++cache->counters[CC_HITS];
    answerNotModified(c);
  } else {
    serveCopy(c, false, true);
  }
  return true;
}

// ---- storing -------------------------------------------------------------------------

void Proxy::beginStoring(ServerConn* s) {
  ClientConn* c = s->client;
  ProxyResponse& resp = s->resp;
  ProxyRequest& r = c->req;
  if (!cache || !cache->usable() || c->notCacheable || !r.cacheable()) return;
  if (c->cacheExcluded) {
    ++cache->counters[CC_STORE_RULE_EXCLUDED];
    return;
  }
  if (cache->memoryAllowance <= 0) return;
  // A transparently redirected request names its object by Host: it is
  // kept only when Host is the very address the request went to.
  if (c->transparent) {
    in_addr a4;
    const sockaddr_in& d = reinterpret_cast<const sockaddr_in&>(c->dest);
    if (c->dest.ss_family != AF_INET || inet_pton(AF_INET, c->host.c_str(), &a4) != 1 ||
        a4.s_addr != d.sin_addr.s_addr || ntohs(d.sin_port) != c->port)
      return;
  }
  string key = cacheKey(c);
  string hex = Cache::keyHex(key);
  const CacheMeta& m = resp.meta;
  int32_t len = m.contentLength;
  bool ok = statusCacheable(resp.status) && resp.bodyMode == BODY_LENGTH && len > 0;
  uint32_t limit = cache->maxObjectKiB() < cache->usedSizeLimit ? cache->maxObjectKiB() : cache->usedSizeLimit;
  ok = ok && (uint32_t(len) >> 10) <= limit;
  ok = ok && resp.headers.find("Date") >= 0 &&
       (resp.headers.find("Last-Modified") >= 0 || resp.headers.find("ETag") >= 0);
  // A future Expires may be kept; one not after now, or unreadable, not.
  ok = ok && (m.expires == -1 || int64_t(m.expires) > int64_t(now));
  ok = ok && !resp.notStorable && resp.headers.find("Vary") < 0;
  // A response to a request with cookies only when meant for shared caches;
  // the copy others stored stays.
  if (ok && r.headers.find("Cookie") >= 0 && !(m.flags & META_SHARED)) return;
  if (ok && !cache->makeRoom(uint64_t(len))) {
    ++cache->counters[CC_NO_SPACE];
    ok = false;
  }
  if (!ok) {
    cache->removeObject(hex);
    return;
  }
  if (cache->onDisk()) {
    // A disk copy only for long-lived responses.
    bool given = m.maxAge != -1 || m.expires != -1;
    int64_t lifetime = m.maxAge != -1 ? int64_t(m.maxAge) : int64_t(m.expires) - int64_t(m.date);
    if (given && lifetime < 3600) return;
  }
  string temp = cache->objectPath(hex) + "_t";
  struct stat st;
  if (lstat(temp.c_str(), &st) == 0) {
    if (now - st.st_mtime < STALE_TEMP_SECONDS) {
      cerr << "beginStoring: file exists: " << temp << endl;
      return;
    }
    // Left by a crash: it would block this object for good.
    unlink(temp.c_str());
  }
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    cout << "beginStoring: open error: " << strerror(e) << endl;
    if (e == ENOENT) cout << "broken cache structure, rebuild suggested" << endl;
    ++cache->counters[CC_STORE_FAILED];
    return;
  }
  CacheMeta rec = m;
  rec.responseTime = int32_t(now);
  rec.status = uint16_t(resp.status);
  rec.maxStale = -1;
  rec.minFresh = -1;
  const string* etag = resp.headers.value("ETag");
  const string* type = resp.headers.value("Content-Type");
  string head = encodeCacheObject(rec, key, resp.reason, etag ? *etag : string(), type ? *type : string(),
                                  storedHeaderText(resp.headers));
  if (write(fd, head.data(), head.size()) != ssize_t(head.size())) {
    close(fd);
    unlink(temp.c_str());
    ++cache->counters[CC_STORE_FAILED];
    return;
  }
  cache->storingBytes += uint64_t(len);
  resp.cacheFd = fd;
  resp.cacheTemp = temp;
  resp.cacheHex = hex;
  resp.storing = true;
}

// The newest body bytes in the client's ring go to the temporary file too.
void Proxy::storeBody(ServerConn* s, unsigned newest) {
  ProxyResponse& resp = s->resp;
  if (!resp.storing || newest == 0) return;
  RingBuffer& ring = s->client->ring;
  unsigned cap = ring.capacity();
  unsigned start = (ring.tail() + cap - newest % cap) % cap;
  iovec v[2];
  int k = 1;
  v[0].iov_base = ring.block() + start;
  if (start + newest <= cap) {
    v[0].iov_len = newest;
  } else {
    v[0].iov_len = cap - start;
    v[1].iov_base = ring.block();
    v[1].iov_len = newest - (cap - start);
    k = 2;
  }
  ssize_t n = writev(resp.cacheFd, v, k);
  if (n != ssize_t(newest)) {
    // A copy shorter than its record is never kept.
    if (n < 0) cout << "beginStoring: write error: " << strerror(errno) << endl;
    abandonStore(s, true);
  }
}

void Proxy::abandonStore(ServerConn* s, bool failed) {
  ProxyResponse& resp = s->resp;
  if (!resp.storing) return;
  if (cache) {
    uint64_t len = resp.meta.contentLength > 0 ? uint64_t(resp.meta.contentLength) : 0;
    cache->storingBytes = cache->storingBytes > len ? cache->storingBytes - len : 0;
    if (failed) ++cache->counters[CC_STORE_FAILED];
  }
  resp.dropCacheFile();
}

void Proxy::storeResponse(ClientConn* c) {
  ServerConn* s = c->peer;
  if (!s || !s->resp.storing) return;
  ProxyResponse& resp = s->resp;
  bool whole = resp.complete && !(s->flags & CF_ABORTED) && resp.meta.contentLength > 0 &&
               resp.bodySeen == uint64_t(resp.meta.contentLength);
  if (!whole) {
    abandonStore(s, false);
    return;
  }
  uint64_t len = uint64_t(resp.meta.contentLength);
  cache->storingBytes = cache->storingBytes > len ? cache->storingBytes - len : 0;
  int fd = resp.cacheFd;
  string temp = resp.cacheTemp;
  string hex = resp.cacheHex;
  resp.cacheFd = -1;
  resp.storing = false;
  resp.cacheTemp.clear();
  bool closed = close(fd) == 0;
  struct stat st;
  if (!closed || stat(temp.c_str(), &st) != 0) {
    cout << "storeResponse: stat" << endl;
    unlink(temp.c_str());
    ++cache->counters[CC_STORE_FAILED];
    return;
  }
  if (st.st_size <= 55) {
    unlink(temp.c_str());
    ++cache->counters[CC_STORE_FAILED];
    return;
  }
  string final = cache->objectPath(hex);
  cache->removeObject(hex);
  if (rename(temp.c_str(), final.c_str()) != 0) {
    cout << "rename " << strerror(errno) << endl;
    unlink(temp.c_str());
    ++cache->counters[CC_STORE_FAILED];
    return;
  }
  // In RAM the file already fills its part of the tmpfs: asking for its
  // length again would count it twice.
  if (!cache->makeRoom(cache->onDisk() ? len : 0)) {
    // Not counted in the total, so not kept either.
    unlink(final.c_str());
    ++cache->counters[CC_NO_SPACE];
    return;
  }
  cache->addStored(uint64_t(st.st_size), hex);
}

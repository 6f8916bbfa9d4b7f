// Whether a stored copy may be served as it is, must be revalidated with
// the origin, or answers the client's conditional request with 304; and
// the byte ranges a copy serves.
#include "services/velcache/cache.h"
#include "services/velcache/http_date.h"

int64_t cacheCurrentAge(const CacheMeta& m, int64_t now) {
  int64_t apparent = int64_t(m.responseTime) - int64_t(m.date);
  if (apparent < 0) apparent = 0;
  int64_t age = int64_t(m.age) > apparent ? int64_t(m.age) : apparent;
  return age + (now - int64_t(m.responseTime));
}

int cacheStaleness(const FreshInput& in) {
  const CacheMeta& m = *in.stored;
  if (m.expires != -1) return in.now + in.adjust - int64_t(m.expires) > 0 ? int(CC_STALE_EXPIRES) : 0;
  int64_t t = int64_t(m.age) + in.adjust;
  if (m.maxAge >= 0 && t > int64_t(m.maxAge)) return CC_STALE_MAXAGE;
  if (t > int64_t(in.maxLifetime)) return CC_STALE_LIFETIME;
  if (m.lastModified != 0 && m.lastModified < m.date) {
    int64_t span = int64_t(m.date) - int64_t(m.lastModified);
    return t >= span * 30 / 100 ? int(CC_STALE_LASTMOD) : 0;
  }
  return CC_STALE_NO_LASTMOD;
}

bool etagListMatches(const string& list, const string& storedEtag) {
  unsigned p = 0;
  while (p < list.size() && (list[p] == ' ' || list[p] == '\t')) ++p;
  while (p < list.size()) {
    if (list[p] == '*') return true;
    // A weak prefix: the letter W and the character after it.
    if (list[p] == 'W' && p + 1 < list.size()) p += 2;
    if (p >= list.size() || list[p] != '"') return false;
    int close = list.find('"', p + 1);
    if (close < 0) return false;
    string tag = list.substr(p, unsigned(close) + 1 - p);
    if (tag == storedEtag) return true;
    // The stored tag may itself be weak.
    if (storedEtag.size() > 2 && storedEtag[0] == 'W' && string(storedEtag.c_str() + 2) == tag) return true;
    p = unsigned(close) + 1;
    if (p < list.size() && list[p] == ',') ++p;
    if (p < list.size() && list[p] == ' ') ++p;
  }
  return false;
}

LookupVerdict cacheDecide(const LookupInput& in, int* counter) {
  *counter = -1;
  const CacheMeta& req = *in.request;
  const CacheMeta& st = *in.stored;
  FreshInput f{in.stored, in.now, 0, in.maxLifetime};
  if (in.requestVary || (req.flags & META_NO_CACHE)) {
    int s = cacheStaleness(f);
    if (s == 0) return LV_SERVE;
    *counter = s;
    return LV_REMOVE;
  }
  if (req.flags & META_MUST_REVALIDATE) return LV_REVALIDATE;
  // A copy the origin marked no-cache is confirmed before every use.
  if (st.flags & META_NO_CACHE) return LV_REVALIDATE;
  if (in.urlHasQuery && !in.requestHasExpires) {
    *counter = CC_QUERY_REVALIDATED;
    return LV_REVALIDATE;
  }
  bool conditionalOnly = false;
  int64_t g = 0;
  if (req.minFresh != -1) {
    g = req.minFresh;
  } else if (req.maxStale == -2) {
    // max-stale without a value: any staleness is accepted.
    conditionalOnly = true;
  } else if (req.maxStale != -1) {
    g = -int64_t(req.maxStale);
  }
  // A copy the origin marked must-revalidate is never served stale.
  if ((st.flags & META_MUST_REVALIDATE) && (conditionalOnly || g < 0)) {
    conditionalOnly = false;
    g = 0;
  }
  if (!conditionalOnly) {
    if (req.maxAge != -1 && int64_t(st.age) + g > int64_t(req.maxAge)) {
      *counter = CC_MAXAGE_REVALIDATED;
      return LV_REVALIDATE;
    }
    f.adjust = g;
    int s = cacheStaleness(f);
    if (s != 0) {
      *counter = s;
      return LV_REVALIDATE;
    }
  }
  if (in.ifNoneMatch) {
    if (!in.storedEtag || in.storedEtag->empty()) return LV_REVALIDATE;
    return etagListMatches(*in.ifNoneMatch, *in.storedEtag) ? LV_NOT_MODIFIED : LV_REVALIDATE;
  }
  if (in.ifModifiedSince) {
    time_t since = 0;
    // A date that does not parse is ignored: the copy is served.
    if (!parseHttpDate(in.ifModifiedSince->c_str(), &since) || since == -1) return LV_SERVE;
    int64_t lm = st.lastModified ? int64_t(st.lastModified) : in.now;
    return int64_t(since) < lm ? LV_REVALIDATE : LV_NOT_MODIFIED;
  }
  return LV_SERVE;
}

vector<ByteRange> resolveRanges(const vector<ByteRange>& asked, int64_t length) {
  vector<ByteRange> out;
  if (length <= 0) return out;
  for (const ByteRange& a : asked) {
    int64_t first = a.first, last = a.last;
    if (first < 0) {
      // The last `last` bytes.
      if (last <= 0) continue;
      first = last >= length ? 0 : length - last;
      last = length - 1;
    } else if (last < 0 || last >= length) {
      last = length - 1;
    }
    if (first >= length || last < first) continue;
    ByteRange r;
    r.first = int32_t(first);
    r.last = int32_t(last);
    out.push_back(r);
  }
  return out;
}

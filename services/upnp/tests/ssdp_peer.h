// Helpers of the SSDP tests: a python control point for the peer
// namespace (raw M-SEARCH cases with a probe search behind them, or a
// listener on the group that writes every datagram it hears), the JSON it
// speaks and a reader of SSDP headers.
#pragma once

#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ssdptest {

inline const char* const kClient = R"PY(
import json, select, socket, sys, time
cfg = json.loads(open(sys.argv[1]).read())
GROUP = ("239.255.255.250", 1900)

def sock(src, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((src, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    return s

def drain(socks, until):
    got = {s: [] for s in socks}
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return got
        r, _, _ = select.select(socks, [], [], left)
        for s in r:
            got[s].append(s.recv(8192).decode("latin-1"))

if cfg["mode"] == "search":
    socks = []
    for c in cfg["cases"]:
        s = sock(c["src"])
        socks.append(s)
        for _ in range(c.get("count", 1)):
            s.sendto(c["text"].encode("latin-1"), GROUP)
    # The announcer handles datagrams in order: once the probe is answered,
    # every answer to the cases before it is here too.
    probe = sock(cfg["probe"])
    probe.sendto(cfg["probeText"].encode("latin-1"), GROUP)
    deadline = time.monotonic() + 8
    got = {s: [] for s in socks}
    probeGot = []
    while not probeGot and time.monotonic() < deadline:
        r, _, _ = select.select(socks + [probe], [], [], deadline - time.monotonic())
        for s in r:
            d = s.recv(8192).decode("latin-1")
            (probeGot if s is probe else got[s]).append(d)
    more = drain(socks + [probe], time.monotonic() + 0.3)
    for s in socks:
        got[s] += more[s]
    json.dump({"cases": [got[s] for s in socks], "probe": len(probeGot) + len(more[probe])},
              open(cfg["out"], "w"))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("239.255.255.250", 1900))
    mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(cfg["src"])
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    out = open(cfg["out"], "w")
    open(cfg["ready"], "w").write("ready")
    # One JSON string per datagram and line, written as it comes; ends
    # after `expect` datagrams (0: when killed) or at the deadline.
    seen = 0
    deadline = time.monotonic() + cfg.get("seconds", 8)
    while time.monotonic() < deadline and (cfg["expect"] == 0 or seen < cfg["expect"]):
        r, _, _ = select.select([s], [], [], deadline - time.monotonic())
        if r:
            d, addr = s.recvfrom(8192)
            out.write(json.dumps(d.decode("latin-1")) + "\n")
            out.flush()
            seen += 1
)PY";

inline std::string jsonText(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      // Six characters and the closing NUL fit. The cast on the next line keeps a negative char
      // from being widened to eight hex digits.
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      o += buf;
    } else o += c;
  }
  return o + "\"";
}

// The client's answer lists, read back with a tiny reader of its JSON: the
// strings from `pos` up to the first `close` outside a string.
inline std::vector<std::string> jsonStrings(const std::string& text, size_t& pos, char close) {
  // `pos` belongs to the caller and is left on `close`, or at the end of the text if there is
  // none. An empty list, where `pos` already stands on the bracket, gives no strings.
  std::vector<std::string> out;
  while (pos < text.size() && text[pos] != close) {
    // Commas, blanks and line ends between strings are skipped here, which is why one reader
    // serves both a list and a file of lines.
    if (text[pos] != '"') {
      ++pos;
      continue;
    }
    std::string s;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
      if (text[pos] == '\\' && pos + 1 < text.size()) {
        char e = text[++pos];
        if (e == 'r') s += '\r';
        else if (e == 'n') s += '\n';
        else if (e == 'u' && pos + 4 < text.size()) {
          // Four hex digits become one byte, enough for latin-1 text. `pos` then stands on the
          // last digit and the loop's own step moves past it.
          s += char(std::stoi(text.substr(pos + 1, 4), nullptr, 16));
          pos += 4;
        } else s += e;
      } else {
        s += text[pos];
      }
    }
    // Steps over the closing quote, which would otherwise be taken for the start of the next
    // string.
    ++pos;
    out.push_back(s);
  }
  return out;
}

// The start line is stored under the empty name. The map sorts the names and keeps the last value
// of a repeated one, so `order` is there for checks of the sequence on the wire, repeats included.
inline std::map<std::string, std::string> headersOf(const std::string& datagram, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> h;
  std::istringstream in(datagram);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      h[""] = line;
      first = false;
      continue;
    }
    // The split is at the first colon, so values such as "uuid:media-0001" keep theirs. The blank
    // line that ends the headers has no colon and is passed over.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    h[name] = value;
    if (order) order->push_back(name);
  }
  return h;
}

// `man` goes in exactly as given, quotes included, so a caller can send the unquoted form; `mx`
// false leaves that header out altogether.
inline std::string search(const std::string& st, const std::string& man = "\"ssdp:discover\"", bool mx = true) {
  std::string t = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: " + man + "\r\n";
  if (mx) t += "MX: 1\r\n";
  return t + "ST: " + st + "\r\n\r\n";
}

// Every JSON string in `text` (the listener's lines).
inline std::vector<std::string> jsonLines(const std::string& text) {
  size_t pos = 0;
  // A NUL never appears raw in the script's JSON, so as the closing character it makes the reader
  // run to the end.
  return jsonStrings(text, pos, '\0');
}

}  // namespace ssdptest

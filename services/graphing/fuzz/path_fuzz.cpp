// libFuzzer target: the graph servlet's address parsing. The input is a
// request path below "/graphs" (and, after a NUL, the name list a rule
// table hands the index page); every answer must be one of the servlet's
// own.
#include <stdint.h>
#include <stdlib.h>

#include "platform/qmsg/keys.h"
#include "services/graphing/keys.h"
#include "services/graphing/page.h"
#include "services/graphing/servlet.h"
#include "services/graphing/servlet_path.h"

namespace {

class Data : public graphing::GraphData {
 public:
  vector<string> names;
  zl::message ask(unsigned handler, const zl::message& req) override {
    zl::message r;
    if (handler == graphing::H_QUEUE_RULES || handler == graphing::H_IFACE_RULES) {
      r.set(graphing::K_NAMES, names);
      return r;
    }
    r.set(SYS_ERRNO, 0xfe0002u);
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t cut = 0;
  while (cut < size && p[cut] != 0) ++cut;
  string path("/graphs");
  path.append(p, unsigned(cut));

  vector<string> segs = graphing::splitGraphPath(path.substr(7));
  if (segs.size() > 3) abort();
  uint32_t page;
  for (const string& s : segs) {
    graphing::parsePageNumber(s, page);
    graphing::ringOfImageName(s);
  }

  Data d;
  if (cut < size) d.names = string(p + cut + 1, unsigned(size - cut - 1)).split('\n');
  graphing::GraphServlet servlet;
  servlet.setData(&d);
  servlet.setHostName("fuzz");
  web::Request req("GET", path);
  web::Response resp;
  servlet.service(req, resp);
  switch (resp.status()) {
    case 200:
    case 302:
    case 303:
    case 404:
      break;
    default:
      abort();
  }
  return 0;
}

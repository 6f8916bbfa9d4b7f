// Appends answered requests to the request record file.
#include "platform/netstub/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/qmsg/errors.h"
#include "platform/qmsg/format.h"
#include "platform/qmsg/root.h"

namespace netstub {

void recordRequest(unsigned handler, unsigned cmd, const zl::message& req) {
  static string path;
  if (path.empty()) {
    path = zl::rootPath("/ram/netstub/requests");
    zl::ensureParentDirs(path.c_str());
  }
  zl::message fields = req;
  zl::cleanSys(fields);
  vector<unsigned char> bytes = fields.flatten();
  string line;
  zl::appendf(line, "%u %u ", handler, cmd);
  for (unsigned char b : bytes) zl::appendf(line, "%02x", b);
  line += '\n';
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines whole.
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace netstub

#include "services/fetch/tasks.h"

#include "services/fetch/ftp_task.h"
#include "services/fetch/http_task.h"
#include "services/fetch/sftp_task.h"
#include "services/fetch/tftp_task.h"

namespace fetch {

Get* makeTask(zl::Handler* owner, TaskSpec&& spec) {
  const string& s = spec.uri.scheme;
  if (s == "http" || s == "https") return new HttpTask(owner, static_cast<TaskSpec&&>(spec));
  if (s == "ftp") return new FtpTask(owner, static_cast<TaskSpec&&>(spec));
  if (s == "sftp") return new SftpTask(owner, static_cast<TaskSpec&&>(spec));
  if (s == "tftp") return new TftpTask(owner, static_cast<TaskSpec&&>(spec));
  return nullptr;
}

}  // namespace fetch

// Get: one transfer of the fetch tool. It keeps the status, the counters,
// the output (a file, the caller's stream descriptor, or memory), the
// inactivity check, the log lines and, for an in-memory request, the final
// answer. The protocol clients are subclasses.
//
// A download by command 1 into a file goes to a temporary file in the target
// directory (part_file.h), which replaces the target only when the transfer
// finished, so a failed download leaves an existing file as it was. The
// directory and an upload's source are the ones opened when the start was
// checked. Command 6 writes in place.
#pragma once

#include <stdint.h>

#include "core/addr.h"
#include "core/function.h"
#include "core/string.h"
#include "core/vector.h"
#include "platform/qhttp/uri.h"
#include "platform/qmsg/message.h"
#include "platform/qmsg/runner.h"
#include "services/fetch/local_fd.h"

namespace zl {
class Handler;
}

namespace fetch {

enum Status : unsigned {
  S_NONE = 0,
  S_STARTING = 1,
  S_CONNECTING = 2,
  S_DOWNLOADING = 3,
  S_UPLOADING = 4,
  S_FINISHED = 5,
  S_FAILED = 6,
};

enum Command : unsigned {
  CMD_START = 1,
  CMD_STOP = 2,
  CMD_POLL = 3,
  CMD_START_RAM = 4,
  CMD_START_STREAM = 5,
  CMD_START_RAW = 6,
};

// Bus time-out used for requests to other services: 60 s.
static const unsigned kBusTimeoutMs = 60000;
// A transfer without traffic for this many loop ticks fails.
static const unsigned kActivityTicks = 1000;

// What the start command decided (the checked and merged arguments).
struct TaskSpec {
  unsigned cmd = CMD_START;
  bool download = true;
  bool inMemory = false;
  bool headers = false;
  bool ascii = false;
  http::Uri uri;  // scheme, user, password, host, port, path
  bool hasAddr = false;
  IPAddr6 addr{};
  bool hasSrc = false;
  IPAddr6 src{};
  unsigned vrf = 0;
  unsigned linkLocalId = 0;
  string localPath;
  OwnedFd localDir;  // command 1 file download: the target's directory
  string localName;  // and the target's name in it
  OwnedFd sourceFd;  // upload: the source file, opened when checked
  int streamFd = -1;  // command 5: owned by the task
  bool streamSize = false;
  uint32_t memLimit = 0;
  zl::message request;
};

class Get {
 public:
  Get(zl::Handler* owner, TaskSpec&& spec);
  virtual ~Get();
  Get(const Get&) = delete;
  Get& operator=(const Get&) = delete;

  // The protocol's start; may fail at once.
  virtual void start() = 0;

  // Ends the task with an error text. `logText`, when not empty, is written
  // to the log instead of the text (the text may carry values meant only for
  // the caller).
  void failed(const string& text, const string& logText = string());
  void finish();
  // Opens the output once; false when that failed (the task has failed).
  bool openOutput();
  // Received data of a download (while downloading).
  void write(const char* data, unsigned len);
  // True when a download's bytes can go from a socket to the output file by
  // moveFromSocket (a file output, binary data).
  bool canMoveFromSocket() const;
  // A file download straight from the socket: the kernel moves the bytes
  // through a pipe into the file, none pass through the process. Returns the
  // bytes moved, 0 at the end of the data, -1 when nothing is there yet or
  // the task failed (see ended()).
  long moveFromSocket(int sock, uint64_t max = ~uint64_t(0));
  string describe(bool detailed) const;
  // Traffic seen: the inactivity check starts again.
  void touch();

  bool ended() const { return status == S_FINISHED || status == S_FAILED; }
  // Answer the request when done (command 4) and then delete itself.
  void answerWhenDone() { answerWhenDone_ = true; }
  // Called (from the loop) when a self-answering task is to be deleted.
  void setOnRelease(function<void(Get*)> cb) { onRelease_ = static_cast<function<void(Get*)>&&>(cb); }

  unsigned cmd() const { return spec.cmd; }

  unsigned status = S_STARTING;
  string errorString;
  TaskSpec spec;
  uint64_t bytes = 0;
  uint64_t total = ~uint64_t(0);
  uint64_t spaceLimit = ~uint64_t(0);
  uint32_t beganAt = 0;  // uptime seconds
  string content;
  vector<string> headerNames;
  vector<string> headerValues;

 protected:
  // The protocol's clean-up; runs once, before the output is closed.
  virtual void cleanup() {}
  // Flow control of a stream output (command 5) whose reader is slower than
  // the network: the protocol stops reading its input until the stream took
  // what waits for it. Data already read may still come once.
  virtual void pauseInput() {}
  virtual void resumeInput() {}
  // The text of the inactivity failure.
  virtual string timeoutText() const { return string("connection timeout"); }
  zl::Handler* owner() const { return owner_; }
  // The space limit of a file download as the file system has it now.
  uint64_t currentSpaceLimit() const;
  // The open output's descriptor (an upload's local file), -1 when none.
  int outputFd() const { return outFd_; }
  // For subclass destructors: a task destroyed before it ended runs its
  // clean-up and ends as failed.
  void endBeforeDestroy() {
    if (!ended()) done();
  }

 private:
  void done();
  static uint64_t limitFromStatfs(uint64_t freeBlocks, uint64_t blockSize);
  void onActivityTimer();
  void toStream(const char* p, unsigned n);
  void onStreamWritable();
  void stopStreamWatch();

  zl::Handler* owner_;
  int outFd_ = -1;
  bool outputOpen_ = false;
  // Command 1 file downloads: written to a temporary file, named partName_
  // ("" when unnamed), which replaces the target at the end.
  bool partFile_ = false;
  string partName_;
  bool sizeWritten_ = false;
  // Stream bytes the reader has not taken yet; while any wait the input is
  // paused and the stream descriptor is watched for room.
  int movePipe_[2] = {-1, -1};  // moveFromSocket's pipe
  string streamPending_;
  unsigned streamPos_ = 0;
  bool streamWatched_ = false;
  bool finishWhenFlushed_ = false;
  bool cleanedUp_ = false;
  uint32_t lastActivity_ = 0;  // jiffies
  zl::Timer activity_;
  zl::Timer release_;
  bool answerWhenDone_ = false;
  bool answered_ = false;
  bool truncated_ = false;
  function<void(Get*)> onRelease_;
};

}  // namespace fetch

// A device stand-in's socket: opens, requests and answers (device_wire.h).
#include "platform/kstub/device_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/kstub/device.h"
#include "platform/kstub/device_wire.h"
#include "platform/qmsg/root.h"

namespace kstub {

namespace {

// Serves a device's socket from one poll loop. run() waits on the listening socket, the openers'
// connections and the watched descriptors; serve() takes one frame from a ready connection, passes
// it to the subclass's virtual methods and answers it. A connection's first frame must be an open,
// whose answer carries one end of a socket pair, and push() writes into the other end. The frame
// and batch buffers are shared by all openings, which works because a request is answered before
// the next is read. listen() has to succeed before run(), as it also sizes the frame buffer.
volatile sig_atomic_t gSignalled = 0;

// Only sets the flag, which run() tests on every turn of its loop. It is not cleared again, so a
// later run() in the same process returns at once.
void onSignal(int) { gSignalled = 1; }

// Makes the directories above the socket, each new one with mode 0700.
bool makeParents(const string& sock) {
  string dir;
  // Starts at 1 to skip the root slash. "/ram/kstub/dev/lcd" makes /ram, /ram/kstub and
  // /ram/kstub/dev; the last name has no slash after it and is left for bind().
  for (unsigned i = 1; i < sock.size(); ++i) {
    if (sock[i] != '/') continue;
    dir.assign(sock.data(), i);
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// The subclass part is already destroyed here, so drop() reaches the empty closeDevice() of this
// class. A subclass that needs its own called must call unlisten() earlier.
DeviceStandIn::~DeviceStandIn() { unlisten(); }

void DeviceStandIn::unlisten() {
  while (!openings_.empty()) drop(openings_.size() - 1);
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(socketPath_.c_str());
    listen_ = -1;
  }
}

bool DeviceStandIn::listen(const char* path) {
  socketPath_ = deviceSocketPath(path);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating zero must fit in sun_path.
  if (socketPath_.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (!makeParents(socketPath_)) return false;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(socketPath_.c_str());
  // bind() fails on a path that exists, hence the unlink before it. Listening comes last, so
  // nobody can connect before the mode is 0600.
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0 ||
      ::chmod(socketPath_.c_str(), 0600) < 0 || ::listen(fd, 16) < 0) {
    // Saved because close() may overwrite the errno the caller is to see.
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  listen_ = fd;
  frame_.resize(DEVICE_MAX_FRAME + 1);
  return true;
}

bool DeviceStandIn::run() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  while (!stopping_ && !gSignalled) {
    vector<struct pollfd> fds;
    // Slot 0 is the listener, slot i up to nOpen - 1 is openings_[i - 1], and the watched
    // descriptors follow. After unlisten() the listener is -1, which poll() ignores.
    fds.push_back({listen_, POLLIN, 0});
    for (Opening* o : openings_) fds.push_back({o->ctl, POLLIN, 0});
    size_t nOpen = fds.size();
    vector<Watched> watched = watched_;  // a handler may unwatch
    for (const Watched& w : watched) fds.push_back({w.fd, POLLIN, 0});
    int wait = tickInMs();
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0) {
      // A signal may have caused this; the loop condition decides whether to go on.
      if (errno == EINTR) continue;
      return false;
    }
    // A tick that is due runs whatever else woke the wait.
    if (wait >= 0 && tickInMs() == 0) tick();
    // Back to front, so that dropping an opening leaves the earlier indexes.
    for (size_t i = nOpen - 1; i > 0; --i) {
      if (fds[i].revents && !serve(*openings_[i - 1])) drop(i - 1);
    }
    if (listen_ >= 0 && (fds[0].revents & POLLIN)) accept();
    // Last: a watched descriptor's handler may end every opening or listen
    // elsewhere.
    for (size_t i = nOpen; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const Watched& w = watched[i - nOpen];
      if (w.onReadable) w.onReadable();
      else readable(w.fd);
    }
  }
  return true;
}

void DeviceStandIn::watch(int fd, function<void()> onReadable) {
  // Keeps one entry per descriptor: watching it again replaces the handler.
  unwatch(fd);
  watched_.push_back({fd, static_cast<function<void()>&&>(onReadable)});
}

void DeviceStandIn::unwatch(int fd) {
  for (size_t i = 0; i < watched_.size(); ++i) {
    if (watched_[i].fd == fd) {
      watched_.erase(watched_.begin() + i);
      return;
    }
  }
}

void DeviceStandIn::watchLines(int fd, function<void(const string&)> onLine) {
  for (size_t i = 0; i < lineInputs_.size(); ++i)
    if (lineInputs_[i].fd == fd) lineInputs_.erase(lineInputs_.begin() + i);
  lineInputs_.push_back({fd, string(), static_cast<function<void(const string&)>&&>(onLine)});
  // Captures the descriptor rather than an index, since entries move when others are erased.
  watch(fd, [this, fd]() { readLines(fd); });
}

// Does one read per wake-up and keeps an unfinished line in pending. "on\nof" followed by "f\n"
// gives the lines "on" and "off".
void DeviceStandIn::readLines(int fd) {
  size_t at = 0;
  while (at < lineInputs_.size() && lineInputs_[at].fd != fd) ++at;
  if (at == lineInputs_.size()) return;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  if (n <= 0) {
    // run() calls handlers from its own copy of the list, so this does not destroy the function
    // now running.
    unwatch(fd);
    lineInputs_.erase(lineInputs_.begin() + at);
    return;
  }
  lineInputs_[at].pending.append(buf, unsigned(n));
  for (;;) {
    // A line's handler may watch or unwatch inputs: find the entry again.
    at = 0;
    while (at < lineInputs_.size() && lineInputs_[at].fd != fd) ++at;
    if (at == lineInputs_.size()) return;
    string& pending = lineInputs_[at].pending;
    const char* nl = static_cast<const char*>(memchr(pending.data(), '\n', pending.size()));
    if (!nl) return;
    string line(pending.data(), unsigned(nl - pending.data()));
    pending.erase(0, unsigned(nl - pending.data()) + 1);
    // Copied, and the line already taken out of pending, because the handler may remove this very
    // entry.
    function<void(const string&)> onLine = lineInputs_[at].onLine;
    onLine(line);
  }
}

void DeviceStandIn::accept() {
  int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Only the stand-in's own user and root may open the device.
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
      (cred.uid != 0 && cred.uid != ::getuid())) {
    ::close(fd);
    return;
  }
  // Held by pointer so that an Opening& stays valid while openings_ grows; drop() deletes it.
  Opening* o = new Opening;
  o->id = nextId_++;
  o->ctl = fd;
  openings_.push_back(o);
}

void DeviceStandIn::drop(size_t index) {
  Opening* o = openings_[index];
  // An opening whose open was refused or never asked for gets no closeDevice(). The descriptors
  // are still open during the call.
  if (o->opened) closeDevice(*o);
  if (o->ctl >= 0) ::close(o->ctl);
  if (o->data >= 0) ::close(o->data);
  delete o;
  openings_.erase(openings_.begin() + index);
}

bool DeviceStandIn::answer(Opening& o, const void* head, const void* bytes, size_t len, int passFd) {
  struct iovec iov[2] = {{const_cast<void*>(head), sizeof(DeviceFrameHead)},
                         {const_cast<void*>(bytes), len}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = len ? 2 : 1;
  // The union gives the byte buffer the alignment a cmsghdr needs.
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  if (passFd >= 0) {
    memset(&control, 0, sizeof(control));
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  // The opener waits for this answer, so a full buffer is waited out.
  for (;;) {
    // A packet goes out whole or not at all, so a retry can send the same message from its start.
    if (::sendmsg(o.ctl, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    struct pollfd p = {o.ctl, POLLOUT, 0};
    // This wait holds up the other openings as well, so an opener that takes nothing for a second
    // is given up.
    if (::poll(&p, 1, 1000) <= 0) return false;
  }
}

bool DeviceStandIn::serve(Opening& o) {
  unsigned char* frame = frame_.data();
  // With MSG_TRUNC the result is the packet's real length even when it exceeds the buffer, which
  // lets the check below see oversized frames.
  ssize_t n = ::recv(o.ctl, frame, DEVICE_MAX_FRAME + 1, MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  // The seam sends nothing longer or shorter; an opener that does is dropped.
  if (size_t(n) > DEVICE_MAX_FRAME || size_t(n) < sizeof(DeviceFrameHead)) return false;
  DeviceFrameHead head;
  memcpy(&head, frame, sizeof(head));
  const unsigned char* bytes = frame + sizeof(head);
  size_t len = size_t(n) - sizeof(head);
  DeviceFrameHead reply = {};
  reply.type = head.type;
  reply.seq = head.seq;
  // Splits a result into the two wire fields: 7 becomes result 7, while -ENOTTY becomes result -1
  // with err ENOTTY.
  auto setResult = [&reply](long r) {
    if (r < 0) {
      reply.result = -1;
      reply.err = uint16_t(-r);
    } else {
      reply.result = int32_t(r);
    }
  };

  if (!o.opened) {
    if (head.type != DEV_OPEN) return false;
    o.flags = int(head.value);
    int err = openDevice(o);
    if (err) {
      setResult(-err);
      answer(o, &reply, nullptr, 0, -1);
      return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      setResult(-errno);
      answer(o, &reply, nullptr, 0, -1);
      return false;
    }
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    // Only this end was made non-blocking, so a full stream makes push() fail rather than stall
    // the loop.
    o.data = pair[0];
    // Set before answering, so that when the send fails, drop() still calls closeDevice() for the
    // open that was accepted.
    o.opened = true;
    bool sent = answer(o, &reply, nullptr, 0, pair[1]);
    ::close(pair[1]);
    return sent;
  }

  switch (head.type) {
    case DEV_IOCTL: {
      bool buffer = head.flags & DEV_ARG_BUFFER;
      // A copy the device may shrink or grow freely; it is empty for a by-value argument.
      vector<unsigned char> arg(bytes, bytes + (buffer ? len : 0));
      int r = ioctlDevice(o, (unsigned long)head.value, (unsigned long)head.arg, buffer, arg);
      setResult(r);
      // At most what was sent goes back: of a 16-byte argument, 4 bytes left by the device return
      // 4, and 20 return 16.
      size_t back = buffer ? (arg.size() < len ? arg.size() : len) : 0;
      return answer(o, &reply, arg.data(), back, -1);
    }
    case DEV_BATCH:
      return serveBatch(o, &head, frame + sizeof(head), len);
    case DEV_WRITE: {
      // A read-only opening is refused here, so writeDevice() is not called for it.
      ssize_t r = (o.flags & O_ACCMODE) == O_RDONLY ? -EBADF : writeDevice(o, bytes, len);
      if (r > ssize_t(len)) r = ssize_t(len);
      setResult(long(r));
      return answer(o, &reply, nullptr, 0, -1);
    }
    default:
      return false;
  }
}

void DeviceStandIn::ioctlBatchDevice(Opening& o, BatchCall* calls, size_t n) {
  vector<unsigned char> arg;
  for (size_t i = 0; i < n; ++i) {
    BatchCall& c = calls[i];
    arg.clear();
    if (c.buffer) arg.insert(arg.end(), c.bytes, c.bytes + c.len);
    c.result = ioctlDevice(o, c.request, c.value, c.buffer, arg);
    size_t back = c.buffer ? (arg.size() < c.len ? arg.size() : c.len) : 0;
    // Results go back into the request frame itself, over the call's own argument bytes.
    if (back) memcpy(c.bytes, arg.data(), back);
    c.len = back;
  }
}

// Checks the whole frame before any ioctl is made, so a malformed batch has no effect on the
// device and ends the opening.
bool DeviceStandIn::serveBatch(Opening& o, const void* headBytes, unsigned char* bytes, size_t len) {
  DeviceFrameHead head;
  memcpy(&head, headBytes, sizeof(head));
  // Every call's head and bytes must fill the frame exactly.
  uint64_t count = head.value;
  // Bounds the count before it sizes a vector. At 24 bytes per call head, 65536 bytes allow at
  // most 2730 calls.
  if (count > len / sizeof(DeviceBatchCall)) return false;
  batchCalls_.resize(size_t(count));
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (len - at < sizeof(DeviceBatchCall)) return false;
    DeviceBatchCall bc;
    memcpy(&bc, bytes + at, sizeof(bc));
    at += sizeof(bc);
    uint32_t padded = deviceBatchPadded(bc.len);
    // The length is tested as well as its padded size, because padding a value near the 32-bit
    // limit wraps round to a small number.
    if (bc.len > DEVICE_MAX_BYTES || len - at < padded) return false;
    BatchCall& c = batchCalls_[i];
    // Entries are reused between frames, so results of an earlier batch are cleared first.
    c = BatchCall();
    c.request = (unsigned long)bc.request;
    c.value = (unsigned long)bc.arg;
    c.buffer = bc.flags & DEV_ARG_BUFFER;
    c.readBack = !(bc.flags & DEV_NO_READBACK);
    c.bytes = bytes + at;
    c.len = c.buffer ? bc.len : 0;
    at += padded;
  }
  if (at != len) return false;
  ioctlBatchDevice(o, batchCalls_.data(), batchCalls_.size());

  // Each answer is no longer than its call, so the answer fits a frame.
  size_t total = 0;
  for (BatchCall& c : batchCalls_) {
    // Such a call still gets its 16-byte record, with no bytes after it. One returning 5 bytes
    // takes 16 + 8 = 24.
    if (!c.readBack || !c.buffer) c.len = 0;
    total += sizeof(DeviceBatchAnswer) + deviceBatchPadded(uint32_t(c.len));
  }
  batchAnswer_.resize(total);
  unsigned char* out = batchAnswer_.data();
  for (const BatchCall& c : batchCalls_) {
    DeviceBatchAnswer a = {};
    if (c.result < 0) {
      a.result = -1;
      a.err = uint16_t(-c.result);
    } else {
      a.result = c.result;
    }
    a.len = uint32_t(c.len);
    memcpy(out, &a, sizeof(a));
    out += sizeof(a);
    if (a.len) memcpy(out, c.bytes, a.len);
    uint32_t padded = deviceBatchPadded(a.len);
    // The buffer is reused, so without this the padding could carry bytes of an earlier answer.
    memset(out + a.len, 0, padded - a.len);
    out += padded;
  }
  DeviceFrameHead reply = {};
  reply.type = head.type;
  reply.seq = head.seq;
  // The number of calls made, even if some failed; each failure is in its own record.
  reply.result = int32_t(count);
  return answer(o, &reply, batchAnswer_.data(), batchAnswer_.size(), -1);
}

// Repeats send() until all bytes are taken, as a stream may accept only part. On false, some of
// the bytes may already be in the stream.
bool DeviceStandIn::push(Opening& o, const void* data, size_t len) {
  if (o.data < 0) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len) {
    ssize_t n = ::send(o.data, p, len, MSG_NOSIGNAL);
    if (n < 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace kstub

// Bodies of open cache objects held in pipes. A pipe filled once from the
// object file holds references to the file's pages; each hit duplicates
// those references into a scratch pipe (tee) and hands them to the socket
// (splice), so the pages are not looked up in the file again for every
// answer as sendfile does.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace held_body {

// Bodies of this size at most are held; larger ones keep sendfile.
const uint32_t MAX_LEN = 128 * 1024;
// At most this many pipes are held at once (each is a descriptor).
const unsigned MAX_HELD = 64;

// A pipe's read end holding len bytes of fd from off (its write end is
// closed); -1 when it cannot be made or MAX_HELD are held.
int hold(int fd, uint64_t off, uint32_t len);
// Closes a pipe from hold() (nothing for -1).
void drop(int pipeFd);
// How many pipes are held now.
unsigned held();

}  // namespace held_body

// Sends held bodies through one scratch pipe it owns.
class HeldBodySender {
 public:
  HeldBodySender() {}
  ~HeldBodySender();
  HeldBodySender(const HeldBodySender&) = delete;
  HeldBodySender& operator=(const HeldBodySender&) = delete;

  // Sends the len bytes held in pipe `held` to sock: the bytes the socket
  // took (fewer when its buffer filled; the rest is discarded and has to
  // come from the file), -1 with errno from the socket (EAGAIN: nothing
  // sent), or -2 when the held pipe cannot be used (the file's pages went
  // away, no scratch pipe): nothing was sent and the file serves.
  ssize_t send(int sock, int held, uint32_t len);

 private:
  bool ready();
  // Empties the scratch pipe; false (and the pipe closed) if it cannot.
  bool discard(size_t n);
  void closeScratch();

  int scratch_[2] = {-1, -1};
  int null_ = -1;
};

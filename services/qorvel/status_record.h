// The 24-byte status records on the pipes between the service and its
// workers (host byte order), and a reader that hands out whole records
// however the bytes arrive.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qorvel {

struct __attribute__((packed)) StatusRecord {
  enum : uint32_t { REQUEST = 0, RECV = 256, SEND = 512 };
  enum : uint32_t { CPU_UNKNOWN = 0xffffffffu };
  uint32_t kind;
  uint64_t bytes;
  uint32_t sequence;
  uint32_t lost;
  uint32_t cpu;
};
static_assert(sizeof(StatusRecord) == 24, "StatusRecord is 24 bytes on the pipes");

inline StatusRecord makeStatus(uint32_t kind, uint64_t bytes, uint32_t seq, uint32_t lost, uint32_t cpu) {
  StatusRecord r;
  r.kind = kind;
  r.bytes = bytes;
  r.sequence = seq;
  r.lost = lost;
  r.cpu = cpu;
  return r;
}

// Collects bytes and yields whole records; a partial record waits for the rest.
class StatusReader {
 public:
  // Adds bytes; calls found(record) for each completed one.
  template <class F>
  void feed(const unsigned char* p, size_t n, F found) {
    while (n > 0) {
      size_t take = sizeof(StatusRecord) - have_;
      if (take > n) take = n;
      for (size_t i = 0; i < take; i++) buf_[have_ + i] = p[i];
      have_ += take;
      p += take;
      n -= take;
      if (have_ == sizeof(StatusRecord)) {
        StatusRecord r;
        __builtin_memcpy(&r, buf_, sizeof r);
        have_ = 0;
        found(r);
      }
    }
  }
  // Reads what the descriptor has (one read) and hands out whole records;
  // false when the pipe ended or failed (EAGAIN/EINTR are not failures).
  template <class F>
  bool readFrom(int fd, F found);
  size_t pending() const { return have_; }

 private:
  unsigned char buf_[sizeof(StatusRecord)] = {0};
  size_t have_ = 0;
};

}  // namespace qorvel

#include <errno.h>
#include <unistd.h>

template <class F>
bool qorvel::StatusReader::readFrom(int fd, F found) {
  unsigned char tmp[sizeof(StatusRecord) * 16];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  feed(tmp, size_t(n), found);
  return true;
}

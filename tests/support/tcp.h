// A raw TCP client for the tests of servers on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdint.h>

#include <string>

namespace testsupport {

// Sends `bytes` on a new connection to 127.0.0.1:port and reads what comes
// back into `got` until the server closes the connection or 5 s pass without
// data. `closed` (when given) tells whether the server closed it. False when
// the connection could not be made.
inline bool loopbackExchange(int port, const std::string& bytes, std::string* got, bool* closed = nullptr) {
  if (closed) *closed = false;
  got->clear();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 5000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = n == 0;
      break;
    }
    got->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

}  // namespace testsupport

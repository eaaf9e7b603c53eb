/*
 * Takes a free loopback port by binding a TCP socket to port 0, reads back the number the system
 * chose, and keeps the socket open until destruction so that the port stays taken.
 */
#include "support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testing_support {

HeldPort::HeldPort(Kind kind) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("held port: socket: ") + std::strerror(errno));
  // Set before bind, which is when the option counts.
  if (kind == Kind::kForAServer) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, since close may change errno; a throwing constructor runs no destructor.
    const int e = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("held port: bind: ") + std::strerror(e));
  }
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support

#pragma once
// Who is at the other end of a TCP connection within this machine: Linux keeps the owner of every
// socket, and both ends of a connection over loopback (or to one of the machine's own addresses)
// are sockets of this machine.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

// Asks the kernel's socket diagnostics through a socket of its own (opened at once, and again after
// a failure); for one thread at a time.
class PeerUsers {
 public:
  PeerUsers();

  // The user that owns the socket at `peer` (the far end of an accepted connection) whose own far
  // end is `local` (the accepting socket's address); nullopt when this machine has no such socket
  // (the peer is another host, or it is gone already). Reads /proc/net/tcp (tcp6) where the
  // kernel cannot answer the question.
  Result<std::optional<uid_t>> Find(const sockaddr_storage& local, const sockaddr_storage& peer);

 private:
  UniqueFd fd_;
  uint32_t seq_ = 0;
};

}  // namespace util

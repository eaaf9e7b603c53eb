#pragma once
// Who is at the other end of a TCP connection within this machine: Linux keeps the owner of every
// socket, and both ends of a connection over loopback (or to one of the machine's own addresses)
// are sockets of this machine.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "util/error.h"

namespace util {

// The user that owns the socket at `peer` (the far end of an accepted connection) whose own far end
// is `local` (the accepting socket's address); nullopt when this machine has no such socket (the
// peer is another host, or it is gone already). Asks the kernel's socket diagnostics by both
// addresses, and reads /proc/net/tcp (tcp6) where the kernel cannot answer that question.
Result<std::optional<uid_t>> PeerUser(const sockaddr_storage& local, const sockaddr_storage& peer);

}  // namespace util

#pragma once
// Who is at the other end of a TCP connection: Linux keeps the owner of every socket, and when the
// far end of a connection is a socket of this machine (over loopback, or from any of the machine's
// own addresses) the kernel names it.
//
// The rule (`AdmitPeer`): a connection whose far end is a socket of this machine is let in only
// when that socket is live (a process holds it: the kernel names it with its inode) and belongs to
// the server's own user or to root. A far end that has already been closed (an orphan, a socket in
// TIME_WAIT: no inode, and the kernel reports uid 0 for it) is refused, and so is one the kernel
// does not hold at all while its address is one of this machine's. Only a peer whose address is
// not this machine's is another host, which this check leaves alone.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

// The far end's socket as the kernel reports it.
struct PeerSocket {
  uid_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds the socket any more
  int state = 0;       // the TCP state (TCP_ESTABLISHED, TCP_TIME_WAIT, ... of <netinet/tcp.h>)
};

// What the kernel tells about the far end of an accepted connection.
struct PeerFacts {
  std::optional<PeerSocket> socket;  // none: this machine holds no socket at the far end
  bool own_address = false;          // the far end's address is this machine's (asked when no socket)
};

// Whether the connection may be served; `user` names the far end's user for a refusal ("65534",
// "unknown", "unknown (<why the kernel could not be asked>)").
struct Admission {
  bool admitted = false;
  std::string user;
};
Admission AdmitPeer(const Result<PeerFacts>& facts, uid_t own_user);

// Stands in for the kernel's answers (tests).
using PeerFactsSource = std::function<Result<PeerFacts>(const sockaddr_storage& local,
                                                         const sockaddr_storage& peer)>;

// Asks the kernel through sockets of its own (opened at once, and again after a failure); for one
// thread at a time.
class PeerUsers {
 public:
  PeerUsers();

  // The far end `peer` of a connection accepted at `local`: its socket, found by the kernel's
  // socket diagnostics (on the interface of a scoped IPv6 address) or, where they cannot answer,
  // in /proc/net/tcp (tcp6); when there is none, whether the address is one of this machine's
  // (every interface, as the kernel's routing knows it at the moment of the question).
  Result<PeerFacts> Find(const sockaddr_storage& local, const sockaddr_storage& peer);

 private:
  UniqueFd diag_;
  UniqueFd route_;
  uint32_t seq_ = 0;
};

}  // namespace util

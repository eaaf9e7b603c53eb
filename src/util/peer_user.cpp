#include "util/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace util {

namespace {

// One side of a connection in the form both lookups take: the family, the address in network order
// (an IPv4 address mapped into IPv6 taken as IPv4) and the port.
struct End {
  int family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;  // host order
};

bool ToEnd(const sockaddr_storage& ss, End& out) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    out.addr[0] = a.sin_addr.s_addr;
    out.port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(&out.addr[0], &a.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr, &a.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// The socket diagnostics' answer: the owner, nullopt when no socket matches, an error number when
// the kernel could not be asked.
struct DiagAnswer {
  std::optional<uid_t> uid;
  int error = 0;
};

int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

DiagAnswer AskSocketDiag(UniqueFd& fd, uint32_t& seq, const End& peer, const End& local) {
  if (!fd.Valid()) {
    fd.Reset(OpenDiagSocket());
    if (!fd.Valid()) return {std::nullopt, errno};
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = ++seq;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer's address, its destination ours.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto failed = [&fd](int error) {
    fd.Reset();
    return DiagAnswer{std::nullopt, error};
  };
  if (::sendto(fd.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return failed(errno);
  }
  alignas(nlmsghdr) char buf[8192];
  // The kernel answers within the send; the wait only bounds a kernel that does not. Answers to
  // earlier questions (none, unless one was given up on) are skipped by their number.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return failed(ETIMEDOUT);
      continue;
    }
    if (n < 0) return failed(errno);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return {};
        return failed(e->error < 0 ? -e->error : EPROTO);
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return {m->idiag_uid, 0};
      }
    }
  }
  return failed(EPROTO);
}

// "0100007F:1F90" as /proc/net/tcp writes an IPv4 end; IPv6 as four 32-bit words, each in host order.
std::string ProcForm(const End& e) {
  char out[64];
  if (e.family == AF_INET) {
    std::snprintf(out, sizeof out, "%08X:%04X", e.addr[0], e.port);
  } else {
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", e.addr[0], e.addr[1], e.addr[2], e.addr[3],
                  e.port);
  }
  return out;
}

Result<std::optional<uid_t>> AskProc(const End& peer, const End& local) {
  std::ifstream in(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return Fail("cannot read the socket table");
  const std::string want_local = ProcForm(peer), want_remote = ProcForm(local);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer, retransmits;
    uid_t uid;
    if (!(fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local_addr == want_local && remote_addr == want_remote) return std::optional<uid_t>(uid);
  }
  return std::optional<uid_t>();
}

}  // namespace

PeerUsers::PeerUsers() : fd_(OpenDiagSocket()) {}

Result<std::optional<uid_t>> PeerUsers::Find(const sockaddr_storage& local, const sockaddr_storage& peer) {
  End l, p;
  if (!ToEnd(local, l) || !ToEnd(peer, p) || l.family != p.family) return Fail("not a TCP connection");
  DiagAnswer a = AskSocketDiag(fd_, seq_, p, l);
  if (a.error == 0) return a.uid;
  return AskProc(p, l);
}

}  // namespace util

#include "util/peer_user.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace util {

Admission AdmitPeer(const Result<PeerFacts>& facts, uid_t own_user) {
  if (!facts) return {false, "unknown (" + facts.error().message + ")"};
  if (!facts->socket) {
    // Not held by this machine: another host, unless the address is one of ours (the far end has
    // gone, or it is a socket the question could not find).
    if (facts->own_address) return {false, "unknown"};
    return {true, ""};
  }
  const PeerSocket& s = *facts->socket;
  // A socket no process holds any more reports uid 0: it names no one.
  if (s.inode == 0 || s.state == TCP_TIME_WAIT) return {false, "unknown"};
  if (s.uid == own_user || s.uid == 0) return {true, ""};
  return {false, std::to_string(s.uid)};
}

namespace {

// One side of a connection in the form the lookups take: the family, the address in network order
// (an IPv4 address mapped into IPv6 taken as IPv4), the port and the interface of a scoped address.
struct End {
  int family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;  // host order
  uint32_t scope = 0;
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
      out.scope = a.sin6_scope_id;
    }
    return true;
  }
  return false;
}

// A netlink question's answer: the message that answers it (copied into `answer`), none (the
// kernel said ENOENT, or the error number in `refused` was one the caller takes as "no"), or the
// error number of a question that could not be asked.
struct NetlinkAnswer {
  bool found = false;
  int error = 0;     // the question failed
  int refused = 0;   // the kernel's error answer
};

template <class Message>
NetlinkAnswer AskNetlink(UniqueFd& fd, int protocol, uint32_t& seq, Message& msg, uint16_t answer_type,
                         void* answer, size_t answer_size) {
  if (!fd.Valid()) {
    fd.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    if (!fd.Valid()) return {false, errno, 0};
  }
  msg.nlh.nlmsg_seq = ++seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto failed = [&fd](int error) {
    fd.Reset();
    return NetlinkAnswer{false, error, 0};
  };
  if (::sendto(fd.Get(), &msg, msg.nlh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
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
        return {false, 0, e->error < 0 ? -e->error : EPROTO};
      }
      if (h->nlmsg_type == answer_type && h->nlmsg_len >= NLMSG_LENGTH(answer_size)) {
        std::memcpy(answer, NLMSG_DATA(h), answer_size);
        return {true, 0, 0};
      }
    }
  }
  return failed(EPROTO);
}

// The socket diagnostics' answer for the peer's socket: its source is the peer's address, its
// destination ours. A socket bound to an interface (as every socket of a scoped IPv6 address is) is
// found only when the question names that interface.
NetlinkAnswer AskSocketDiag(UniqueFd& fd, uint32_t& seq, const End& peer, const End& local,
                            PeerSocket& out) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
  msg.req.id.idiag_if = peer.scope;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  inet_diag_msg m{};
  NetlinkAnswer a = AskNetlink(fd, NETLINK_SOCK_DIAG, seq, msg, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
  if (a.refused != 0) {
    fd.Reset();
    a.error = a.refused;
  }
  if (a.found) out = PeerSocket{m.idiag_uid, m.idiag_inode, m.idiag_state};
  return a;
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

Result<std::optional<PeerSocket>> AskProc(const End& peer, const End& local) {
  std::ifstream in(peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return Fail("cannot read the socket table");
  const std::string want_local = ProcForm(peer), want_remote = ProcForm(local);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, timeout;
    uid_t uid;
    uint64_t inode;
    if (!(fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (local_addr == want_local && remote_addr == want_remote) {
      return std::optional<PeerSocket>(
          PeerSocket{uid, inode, static_cast<int>(std::strtol(state.c_str(), nullptr, 16))});
    }
  }
  return std::optional<PeerSocket>();
}

// Whether the kernel's routing takes the address as this machine's own (a local route: loopback,
// every address of every interface, the moment it is added).
NetlinkAnswer AskRoute(UniqueFd& fd, uint32_t& seq, const End& e, bool& own) {
  struct {
    nlmsghdr nlh;
    rtmsg rt;
    char attrs[64];
  } msg{};
  msg.nlh.nlmsg_type = RTM_GETROUTE;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.rt.rtm_family = static_cast<uint8_t>(e.family);
  msg.rt.rtm_dst_len = e.family == AF_INET ? 32 : 128;
  size_t len = NLMSG_LENGTH(sizeof(rtmsg));
  auto add = [&](uint16_t type, const void* data, size_t size) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&msg) + NLMSG_ALIGN(len));
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  };
  add(RTA_DST, e.addr, e.family == AF_INET ? 4 : 16);
  if (e.scope != 0) add(RTA_OIF, &e.scope, sizeof e.scope);
  msg.nlh.nlmsg_len = static_cast<uint32_t>(len);
  rtmsg answer{};
  NetlinkAnswer a = AskNetlink(fd, NETLINK_ROUTE, seq, msg, RTM_NEWROUTE, &answer, sizeof answer);
  own = a.found && answer.rtm_type == RTN_LOCAL;
  // No route to the address: not ours.
  if (a.refused == ENETUNREACH || a.refused == EHOSTUNREACH || a.refused == ENODEV) a.refused = 0;
  return a;
}

// The same from the interfaces' address lists, where the routing cannot be asked.
Result<bool> OwnAddressFromInterfaces(const End& e) {
  if (e.family == AF_INET && (ntohl(e.addr[0]) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(std::string("cannot list the addresses: ") + std::strerror(errno));
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != e.family) continue;
    if (e.family == AF_INET) {
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == e.addr[0];
    } else {
      own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, e.addr, 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace

PeerUsers::PeerUsers() : diag_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

Result<PeerFacts> PeerUsers::Find(const sockaddr_storage& local, const sockaddr_storage& peer) {
  End l, p;
  if (!ToEnd(local, l) || !ToEnd(peer, p) || l.family != p.family) return Fail("not a TCP connection");
  PeerFacts facts;
  PeerSocket found;
  NetlinkAnswer a = AskSocketDiag(diag_, seq_, p, l, found);
  if (a.error == 0) {
    if (a.found) facts.socket = found;
  } else {
    auto from_proc = AskProc(p, l);
    if (!from_proc) return Fail(from_proc.error());
    facts.socket = *from_proc;
  }
  if (facts.socket) return facts;
  bool own = false;
  NetlinkAnswer r = AskRoute(route_, seq_, p, own);
  if (r.error == 0 && r.refused == 0) {
    facts.own_address = own;
    return facts;
  }
  if (r.refused != 0) route_.Reset();
  auto listed = OwnAddressFromInterfaces(p);
  if (!listed) return Fail(listed.error());
  facts.own_address = *listed;
  return facts;
}

}  // namespace util

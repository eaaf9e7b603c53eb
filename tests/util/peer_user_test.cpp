// Who is at the other end of a connection: the rule over what the kernel reports, and the kernel's
// reports themselves for connections made here on loopback, from the machine's other addresses
// and over a scoped IPv6 link-local address.
#include "util/peer_user.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace peer_user_test {
namespace {

using util::AdmitPeer;
using util::PeerFacts;
using util::PeerSocket;

constexpr uid_t kOwn = 1000;

TEST(AdmitPeerTest, LetsInOnlyALiveSocketOfTheOwnUserOrRoot) {
  struct Case {
    const char* name;
    util::Result<PeerFacts> facts;
    bool admitted;
    const char* user;  // named in the refusal
  };
  const Case cases[] = {
      {"the own user's live socket", PeerFacts{PeerSocket{kOwn, 4711, TCP_ESTABLISHED}}, true, ""},
      {"root's live socket", PeerFacts{PeerSocket{0, 4711, TCP_ESTABLISHED}}, true, ""},
      {"root's socket that has sent its end but is still held",
       PeerFacts{PeerSocket{0, 4711, TCP_FIN_WAIT2}}, true, ""},
      {"another user's live socket", PeerFacts{PeerSocket{65534, 4711, TCP_ESTABLISHED}}, false, "65534"},
      // What the kernel reports for a peer that closed before the connection was taken.
      {"a socket in TIME_WAIT (uid 0, inode 0)", PeerFacts{PeerSocket{0, 0, TCP_TIME_WAIT}}, false, "unknown"},
      {"an orphan of no one (uid 0, inode 0)", PeerFacts{PeerSocket{0, 0, TCP_FIN_WAIT1}}, false, "unknown"},
      {"an orphan of the own user", PeerFacts{PeerSocket{kOwn, 0, TCP_FIN_WAIT2}}, false, "unknown"},
      {"the own user in TIME_WAIT with an inode", PeerFacts{PeerSocket{kOwn, 4711, TCP_TIME_WAIT}}, false,
       "unknown"},
      {"no socket at one of the machine's own addresses", PeerFacts{std::nullopt, true}, false, "unknown"},
      {"no socket at another host's address", PeerFacts{std::nullopt, false}, true, ""},
      {"a kernel that cannot be asked", util::Fail("cannot read the socket table"), false,
       "unknown (cannot read the socket table)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = AdmitPeer(c.facts, kOwn);
    EXPECT_EQ(a.admitted, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(a.user, c.user);
    }
  }
}

// ---- the kernel's reports ----

sockaddr_storage Local(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss;
}

sockaddr_storage Peer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss;
}

sockaddr_storage V4(const char* addr, uint16_t port) {
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  return ss;
}

// A listening socket, a client connected to it (from `from` when given) and the accepted end.
struct Pair {
  util::UniqueFd listener, client, accepted;
  bool ok = false;
};

Pair Connect(const sockaddr_storage& listen_at, const sockaddr_storage* from = nullptr, bool accept = true) {
  Pair p;
  const socklen_t len = listen_at.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  p.listener.Reset(::socket(listen_at.ss_family, SOCK_STREAM, 0));
  if (::bind(p.listener.Get(), reinterpret_cast<const sockaddr*>(&listen_at), len) != 0) return p;
  if (::listen(p.listener.Get(), 8) != 0) return p;
  sockaddr_storage target = Local(p.listener.Get());
  p.client.Reset(::socket(listen_at.ss_family, SOCK_STREAM, 0));
  if (from != nullptr &&
      ::bind(p.client.Get(), reinterpret_cast<const sockaddr*>(from),
             from->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) != 0)
    return p;
  if (::connect(p.client.Get(), reinterpret_cast<const sockaddr*>(&target), len) != 0) return p;
  if (accept) {
    p.accepted.Reset(::accept(p.listener.Get(), nullptr, nullptr));
    if (!p.accepted.Valid()) return p;
  }
  p.ok = true;
  return p;
}

// An address of this machine that is not loopback, of the family; none when it has none.
std::optional<sockaddr_storage> OwnAddress(int family, bool link_local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<sockaddr_storage> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (family == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
      if (IN6_IS_ADDR_LINKLOCAL(&a6.sin6_addr) != link_local) continue;
    }
    found = ss;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(PeerUsersTest, NamesTheLiveSocketOfALoopbackPeer) {
  Pair p = Connect(V4("127.0.0.1", 0));
  ASSERT_TRUE(p.ok);
  util::PeerUsers users;
  auto facts = users.Find(Local(p.accepted.Get()), Peer(p.accepted.Get()));
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  ASSERT_TRUE(facts->socket.has_value());
  EXPECT_EQ(facts->socket->uid, ::geteuid());
  EXPECT_NE(facts->socket->inode, 0u);
  EXPECT_EQ(facts->socket->state, TCP_ESTABLISHED);
  EXPECT_TRUE(AdmitPeer(facts, ::geteuid()).admitted);
}

TEST(PeerUsersTest, APeerThatClosedBeforeItWasTakenNamesNoOne) {
  // The client sends and closes before its connection is accepted: the kernel still holds its
  // socket, owned by no process (the form in which it reports uid 0).
  Pair p = Connect(V4("127.0.0.1", 0), nullptr, /*accept=*/false);
  ASSERT_TRUE(p.ok);
  (void)!::send(p.client.Get(), "POST /api/novels HTTP/1.1\r\n\r\n", 29, MSG_NOSIGNAL);
  p.client.Reset();
  p.accepted.Reset(::accept(p.listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(p.accepted.Valid());
  util::PeerUsers users;
  auto facts = users.Find(Local(p.accepted.Get()), Peer(p.accepted.Get()));
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  ASSERT_TRUE(facts->socket.has_value());
  EXPECT_EQ(facts->socket->inode, 0u);
  const auto a = AdmitPeer(facts, ::geteuid());
  EXPECT_FALSE(a.admitted);
  EXPECT_EQ(a.user, "unknown");
}

TEST(PeerUsersTest, APeerAtAnotherOwnAddressIsThisMachines) {
  auto own = OwnAddress(AF_INET, false);
  if (!own) GTEST_SKIP() << "no IPv4 address besides loopback";
  reinterpret_cast<sockaddr_in&>(*own).sin_port = 0;
  // From the machine's network address to loopback: a socket of this machine all the same.
  Pair p = Connect(V4("127.0.0.1", 0), &*own);
  ASSERT_TRUE(p.ok);
  util::PeerUsers users;
  auto facts = users.Find(Local(p.accepted.Get()), Peer(p.accepted.Get()));
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  ASSERT_TRUE(facts->socket.has_value());
  EXPECT_EQ(facts->socket->uid, ::geteuid());
  EXPECT_NE(facts->socket->inode, 0u);

  // With no socket there, the address is still known as the machine's own, and loopback's too;
  // an address of no interface here is another host's.
  auto gone = *own;
  reinterpret_cast<sockaddr_in&>(gone).sin_port = htons(1);
  auto none = users.Find(V4("127.0.0.1", 9), gone);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->socket.has_value());
  EXPECT_TRUE(none->own_address);
  auto loop = users.Find(V4("127.0.0.1", 9), V4("127.0.0.2", 1));
  ASSERT_TRUE(loop.has_value());
  EXPECT_TRUE(loop->own_address);
  auto other = users.Find(V4("127.0.0.1", 9), V4("203.0.113.9", 1));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->socket.has_value());
  EXPECT_FALSE(other->own_address);
}

TEST(PeerUsersTest, AnAddressAddedWhileRunningIsTheMachinesOwn) {
  util::PeerUsers users;
  const auto peer = V4("198.51.100.77", 1);
  auto before = users.Find(V4("127.0.0.1", 9), peer);
  ASSERT_TRUE(before.has_value());
  if (before->own_address) GTEST_SKIP() << "198.51.100.77 is this machine's already";
  if (std::system("ip addr add 198.51.100.77/32 dev lo 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot add an address here";
  auto after = users.Find(V4("127.0.0.1", 9), peer);
  (void)!std::system("ip addr del 198.51.100.77/32 dev lo 2>/dev/null");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->own_address);
}

TEST(PeerUsersTest, FindsTheSocketOfAScopedLinkLocalPeer) {
  auto own = OwnAddress(AF_INET6, true);
  if (!own) GTEST_SKIP() << "no IPv6 link-local address";
  reinterpret_cast<sockaddr_in6&>(*own).sin6_port = 0;
  Pair p = Connect(*own);
  ASSERT_TRUE(p.ok) << std::strerror(errno);
  const auto peer = Peer(p.accepted.Get());
  ASSERT_NE(reinterpret_cast<const sockaddr_in6&>(peer).sin6_scope_id, 0u);
  util::PeerUsers users;
  auto facts = users.Find(Local(p.accepted.Get()), peer);
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  ASSERT_TRUE(facts->socket.has_value());
  EXPECT_EQ(facts->socket->uid, ::geteuid());
  EXPECT_NE(facts->socket->inode, 0u);
  EXPECT_TRUE(AdmitPeer(facts, ::geteuid()).admitted);
}

}  // namespace
}  // namespace peer_user_test

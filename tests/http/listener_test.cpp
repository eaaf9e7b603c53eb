// Who gets in: connections from this machine (from any of its addresses) only of a live socket of
// the server's own user (or root), and no more connections than the cap, the ones past it closed
// as they come. Accepting goes on whatever a connection's checks do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fixture.h"
#include "support/child_reports.h"
#include "support/wait.h"
#include "util/unique_fd.h"

namespace http_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ListenerTest : public ServerTest {
 protected:
  void SetUp() override {
    engine_.GET("/ok", [this](http::Context& c) {
      ++*runs_;
      c.String(200, "ok");
    });
  }
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// What the child connecting as another user saw.
enum ChildSaw { kClosedUnanswered = 0, kAnswered = 1, kNothing = 2, kNoConnection = 3, kNoUser = 4 };

// Forks a child that becomes `uid`, connects (from `from` when given), asks for /ok and reports
// what came back; with `close_at_once` it closes right after its request and reports nothing.
int ConnectAs(uid_t uid, uint16_t port, const sockaddr_in* from = nullptr, bool close_at_once = false) {
  using testing_support::EndChild;
  testing_support::ChildReports reports;
  pid_t pid = reports.Fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) EndChild(kNoUser);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr && ::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0)
      EndChild(kNoConnection);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) EndChild(kNoConnection);
    (void)!::send(fd, kGetOk, sizeof kGetOk - 1, MSG_NOSIGNAL);
    if (close_at_once) {
      ::close(fd);
      EndChild(kNothing);
    }
    // The server answers or closes; the wait only bounds a server that does neither.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testing_support::kWaitLimit.count())) <= 0) EndChild(kNothing);
    char buf[256];
    EndChild(::recv(fd, buf, sizeof buf, 0) > 0 ? kAnswered : kClosedUnanswered);
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reports.Check();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An up address of this machine that is not loopback (port 0); for IPv6 a link-local one.
std::optional<sockaddr_storage> OwnAddress(int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<sockaddr_storage> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (family == AF_INET6 && !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr)) continue;
    found = ss;
  }
  ::freeifaddrs(list);
  return found;
}

// Counts the lines of `text` that hold `what`.
int Lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ListenerTest, AnotherUsersConnectionIsClosedUnreadAndTheOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  StartServer();
  testing::internal::CaptureStderr();
  const int saw = ConnectAs(65534, Port());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saw, kClosedUnanswered);
  EXPECT_EQ(runs_->load(), 0);
  EXPECT_THAT(err, HasSubstr("[HTTP] connection from 127.0.0.1 refused: user 65534"));

  auto r = client().Get("/ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(runs_->load(), 1);
}

TEST_F(ListenerTest, ConnectionsPastTheCapAreClosedAtOnce) {
  StartServer(http::ServerOptions{.max_connections = 6});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<RawConn>(Port()));
    held.back()->Send(kGetOk);
    ASSERT_TRUE(held.back()->ReadUntil("\r\n\r\nok")) << i;
  }
  testing::internal::CaptureStderr();
  RawConn extra(Port());
  EXPECT_TRUE(extra.ClosedWithin(2s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[HTTP] connection limit reached (6 open)"));
  // A connection that ends gives its place back.
  held.pop_back();
  EXPECT_TRUE(testing_support::Eventually([&] {
    RawConn next(Port());
    next.Send(kGetOk);
    return next.ReadUntil("\r\n\r\nok");
  }));
}


TEST_F(ListenerTest, AnotherUserWhoClosesBeforeTheConnectionIsTakenIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  // The only network thread is held in a handler while the other user connects, sends a whole
  // request and closes: its socket is left to the kernel, which reports uid 0 for it.
  auto stalled = std::make_shared<Gate>();
  auto go_on = std::make_shared<Gate>();
  engine_.GET("/stall", [stalled, go_on](http::Context& c) {
    stalled->Open();
    go_on->Wait();
    c.String(200, "went on");
  });
  engine_.ServeInline("GET", "/stall");
  StartServer(http::ServerOptions{.network_threads = 1});
  RawConn stall(Port());
  stall.Send("GET /stall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(stalled->Wait());
  EXPECT_EQ(ConnectAs(65534, Port(), nullptr, /*close_at_once=*/true), kNothing);

  testing::internal::CaptureStderr();
  go_on->Open();
  ASSERT_TRUE(stall.ReadUntil("went on"));
  // Connections are taken in turn: by the time this one is served, the other has been judged.
  auto r = client().Get("/ok");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(err, HasSubstr("[HTTP] connection from 127.0.0.1 refused: user unknown"));
  EXPECT_TRUE(Eventually([&] { return runs_->load() == 1; }));
  EXPECT_EQ(runs_->load(), 1);
}

TEST_F(ListenerTest, AnotherUserFromAnotherOwnAddressIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  auto own = OwnAddress(AF_INET);
  if (!own) GTEST_SKIP() << "no IPv4 address besides loopback";
  StartServer();
  testing::internal::CaptureStderr();
  const int saw = ConnectAs(65534, Port(), &reinterpret_cast<const sockaddr_in&>(*own));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saw, kClosedUnanswered);
  EXPECT_EQ(runs_->load(), 0);
  EXPECT_THAT(err, HasSubstr("refused: user 65534"));
}

TEST_F(ListenerTest, TheOwnUserIsServedOverAScopedLinkLocalAddress) {
  auto own = OwnAddress(AF_INET6);
  if (!own) GTEST_SKIP() << "no IPv6 link-local address";
  http::Server server(engine_, http::ServerOptions{.address = "::", .port = 0});
  auto st = server.Start();
  if (!st) GTEST_SKIP() << "cannot listen on ::: " << st.error().message;
  auto target = reinterpret_cast<sockaddr_in6&>(*own);
  target.sin6_port = htons(server.Port());
  util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0) << std::strerror(errno);
  const std::string get = "GET /ok HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd.Get(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd.Get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_EQ(runs_->load(), 1);
}

// The kernel's reports stand in for the kernel: what it says of a peer that has left.
class PeerFactsTest : public ListenerTest {
 protected:
  enum Mode { kTimeWait, kLiveOwn, kThrowOnce };
  http::ServerOptions Options() {
    http::ServerOptions o;
    o.network_threads = 1;
    o.peer_facts = [mode = mode_](const sockaddr_storage&, const sockaddr_storage&) -> util::Result<util::PeerFacts> {
      int m = mode->load();
      if (m == kThrowOnce) {
        mode->store(kLiveOwn);
        throw std::runtime_error("no memory for the question");
      }
      if (m == kTimeWait) return util::PeerFacts{util::PeerSocket{0, 0, TCP_TIME_WAIT}};
      return util::PeerFacts{util::PeerSocket{::geteuid(), 4711, TCP_ESTABLISHED}};
    };
    return o;
  }
  std::shared_ptr<std::atomic<int>> mode_ = std::make_shared<std::atomic<int>>(kLiveOwn);
};

TEST_F(PeerFactsTest, APeerInTimeWaitIsRefusedAndARunOfRefusalsIsLoggedOnce) {
  StartServer(Options());
  auto refuse = [&](int n) {
    mode_->store(kTimeWait);
    for (int i = 0; i < n; ++i) {
      RawConn c(Port());
      c.Send(kGetOk);
      EXPECT_TRUE(c.ClosedWithin(5s)) << i;
      EXPECT_EQ(c.received, "") << i;
    }
    mode_->store(kLiveOwn);
  };
  testing::internal::CaptureStderr();
  refuse(20);
  EXPECT_EQ(client().Get("/ok").status, 200);  // a connection let in ends the run
  refuse(5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err, "[HTTP] connection from 127.0.0.1 refused: user unknown"), 2) << err;
  EXPECT_EQ(runs_->load(), 1);
}

TEST_F(PeerFactsTest, AConnectionWhoseCheckThrowsIsDroppedAndAcceptingGoesOn) {
  mode_->store(kThrowOnce);
  StartServer(Options());
  testing::internal::CaptureStderr();
  RawConn first(Port());
  first.Send(kGetOk);
  EXPECT_TRUE(first.ClosedWithin(5s));
  RawConn next(Port());
  next.Send(kGetOk);
  EXPECT_TRUE(next.ReadUntil("\r\n\r\nok"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[HTTP] connection not started: no memory for the question"));
  EXPECT_EQ(runs_->load(), 1);
}

}  // namespace
}  // namespace http_test

// Who gets in: connections from this machine only of the server's own user (or root), and no more
// connections than the cap, the ones past it closed as they come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "fixture.h"
#include "support/wait.h"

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

// Forks a child that becomes `uid`, connects, asks for /ok and reports what came back.
int ConnectAs(uid_t uid, uint16_t port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kNoUser);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(kNoConnection);
    (void)!::send(fd, kGetOk, sizeof kGetOk - 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(kNothing);
    char buf[256];
    ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? kAnswered : kClosedUnanswered);
  }
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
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

}  // namespace
}  // namespace http_test

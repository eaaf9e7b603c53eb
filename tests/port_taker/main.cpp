// Keeps taking free loopback ports from the system, as the other programs of a busy machine do (a
// parallel test suite above all): it binds port 0 of 127.0.0.1 again and again, listens there and
// answers every connection with a 503 of its own, holds up to HOLD such ports and lets the oldest
// go as it takes new ones. A test that picks a free port and binds it later loses that port to it
// sooner or later; one whose server binds its own port, or that holds the port it needs, does not.
//
// It is meant for a network namespace of its own with a small port range (see with-port-taker in
// this folder), where holding nearly every port harms nothing else.
//
//   quillory-port-taker [HOLD [PORTS_PER_MILLISECOND]]   (defaults: 64, 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>

int main(int argc, char** argv) {
  const size_t hold = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int per_tick = argc > 2 ? std::atoi(argv[2]) : 2;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  static const char kReply[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n"
      "Connection: close\r\n\r\nthis port is the port taker's\n";
  std::deque<int> held;
  unsigned long taken = 0, answered = 0, refused = 0;
  auto report = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < per_tick; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ++refused;  // no free port just now
        ::close(fd);
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      held.push_back(fd);
      ++taken;
      while (held.size() > hold) {
        ::close(held.front());  // leaves the epoll set with it
        held.pop_front();
      }
    }
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, 1);
    for (int i = 0; i < n; ++i) {
      for (;;) {
        int c = ::accept4(events[i].data.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, kReply, sizeof kReply - 1);
        ::shutdown(c, SHUT_WR);
        ::close(c);
        ++answered;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - report > std::chrono::seconds(10)) {
      report = now;
      std::fprintf(stderr, "port taker: holding %zu ports; %lu taken, %lu connections answered, %lu binds refused\n",
                   held.size(), taken, answered, refused);
    }
  }
}

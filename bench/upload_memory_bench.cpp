// Resident memory of the server while 8 clients at once upload 47 MB bodies to a server with the
// default body limit (24 MB): the bodies over the limit are refused. Prints the process's peak
// resident memory before and after the uploads, and how each upload was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace {

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sends the head and as much of the body as the server takes, then reads the answer's status line.
std::string Upload(uint16_t port, size_t body_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body_bytes) +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  static const std::string piece(64 * 1024, 'x');
  std::string got;
  size_t sent = 0;
  while (sent < body_bytes) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & POLLIN) break;  // answered before the body was sent whole
    ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), body_bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  size_t eol = got.find("\r\n");
  return eol == std::string::npos ? "no answer (connection closed)" : got.substr(0, eol);
}

}  // namespace

int main() {
  constexpr int kClients = 8;
  constexpr size_t kBody = 47u * 1024 * 1024;
  http::Engine engine(http::EngineOptions{.request_logger = false});
  engine.POST("/upload", [](http::Context& c) { c.String(200, "took " + std::to_string(c.Body().size())); });
  http::Server server(engine, http::ServerOptions{.address = "127.0.0.1", .port = 0});
  if (!server.Start()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  long before = StatusKB("VmHWM");
  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::thread> clients;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::string a = Upload(server.Port(), kBody);
      std::lock_guard lock(mu);
      ++answers[a];
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = StatusKB("VmHWM");
  std::printf("%d concurrent uploads of %zu MB (limit 24 MB), %.2f s\n", kClients, kBody >> 20, seconds);
  for (const auto& [a, n] : answers) std::printf("  %d x %s\n", n, a.c_str());
  std::printf("peak resident memory: %.1f MB before the uploads, %.1f MB after\n", before / 1024.0, after / 1024.0);
  server.Stop();
  return 0;
}

// Resident memory of the server while 8 clients at once upload 47 MB bodies to a server with the
// default body limit (24 MB): the bodies over the limit are refused. Prints the process's peak
// resident memory before and after the uploads, and how each upload was answered.
//
// Then the memory the built server gives back after five concurrent imports of a 20 MB book each
// (the server runs as a child process over a throw-away home): its resident memory before, the
// peak, 1 s and 2 s after the last import ended, and when it was first back under 40 MB (goal:
// within 2 s). With OLD_SERVER naming another server program, the rounds alternate between the
// two (ours, the other, ours, ...); IMPORT_MEMORY_ROUNDS sets the rounds of each (default 2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "server_process.h"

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

// ---- the imports ----

using Clock = std::chrono::steady_clock;

constexpr int kImports = 5;
constexpr size_t kBookBytes = 20u * 1000 * 1000;  // under the import's limit of 20 MiB
constexpr long kGoalKB = 40 * 1024;

struct Book {
  std::string bytes;
  int chapters = 0;
};

Book MakeBook(int seed) {
  Book b;
  b.bytes.reserve(kBookBytes);
  while (b.bytes.size() + 11000 < kBookBytes) {
    ++b.chapters;
    b.bytes += "第" + std::to_string(b.chapters) + "章 风起云涌\n";
    b.bytes += bench_server::ChapterText(3300, b.chapters + seed);
    b.bytes += "\n";
  }
  return b;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Posts the book as the form's "file" (split by chapter) and gives the answer's status (0: none).
int PostBook(uint16_t port, const std::string& novel_id, const std::string& book) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string boundary = "----quillory-bench-boundary";
  const std::string before = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"book.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n";
  const std::string after = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"split_mode\"\r\n\r\n" +
                            "chapter\r\n--" + boundary + "--\r\n";
  const std::string head = "POST /api/novels/" + novel_id + "/chapters/import-file HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                           std::to_string(before.size() + book.size() + after.size()) + "\r\n\r\n";
  int status = 0;
  if (SendAll(fd, head) && SendAll(fd, before) && SendAll(fd, book) && SendAll(fd, after)) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    if (got.size() > 12) status = std::atoi(got.c_str() + 9);
  }
  ::close(fd);
  return status;
}

struct RoundFigures {
  double before_mb = 0, peak_mb = 0, at_1s_mb = 0, at_2s_mb = 0;
  double under_goal_s = -1;  // seconds after the last import until first under the goal; -1: not within 2 s
  double import_s = 0;
};

// One round on a fresh server over a fresh home: five books imported at once.
bool ImportRound(const std::string& binary, const std::vector<Book>& books, RoundFigures& fig) {
  bench_server::Home home;
  std::vector<std::string> ids;
  std::string novels_dir;
  {
    // The server is the folder's one store once it runs.
    auto fs = filestore::FileStore::Open(home.data_dir);
    if (!fs) return false;
    novels_dir = (*fs)->GetNovelsPath();
    for (int i = 0; i < kImports; ++i) {
      filestore::Novel n;
      n.title = "导入内存基准" + std::to_string(i + 1);
      if (!filestore::CreateNovel(**fs, n)) return false;
      ids.push_back(n.id);
    }
  }
  bench_server::Server server(home, binary);
  if (!server.ok()) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fig.before_mb = static_cast<double>(bench_server::ResidentKB(server.pid())) / 1024;

  std::atomic<bool> running{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (running.load()) {
      long kb = bench_server::ResidentKB(server.pid());
      if (kb > peak.load()) peak = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kImports; ++i) {
    clients.emplace_back([&, i] {
      if (PostBook(server.port(), ids[static_cast<size_t>(i)], books[static_cast<size_t>(i)].bytes) != 200) {
        failed = true;
        return;
      }
      // The task refreshes the novel's totals as its last step (read from the novel's file).
      while (Clock::now() - t0 < std::chrono::minutes(5)) {
        filestore::Novel n;
        if (filestore::readNovelMeta(novels_dir + "/" + ids[static_cast<size_t>(i)], n) &&
            n.actual_chapter_count == books[static_cast<size_t>(i)].chapters)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      failed = true;
    });
  }
  for (auto& t : clients) t.join();
  const auto done = Clock::now();
  fig.import_s = std::chrono::duration<double>(done - t0).count();
  if (failed) {
    running = false;
    sampler.join();
    std::printf("an import failed or did not end\n");
    return false;
  }
  while (Clock::now() - done < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long kb = bench_server::ResidentKB(server.pid());
    const double since = std::chrono::duration<double>(Clock::now() - done).count();
    if (fig.under_goal_s < 0 && kb < kGoalKB) fig.under_goal_s = since;
    if (fig.at_1s_mb == 0 && since >= 1) fig.at_1s_mb = static_cast<double>(kb) / 1024;
  }
  fig.at_2s_mb = static_cast<double>(bench_server::ResidentKB(server.pid())) / 1024;
  running = false;
  sampler.join();
  fig.peak_mb = static_cast<double>(peak.load()) / 1024;
  return true;
}

int ImportMemoryRounds() {
  std::vector<Book> books;
  for (int i = 0; i < kImports; ++i) books.push_back(MakeBook(i * 7));
  std::vector<std::pair<std::string, std::string>> sides = {{"ours", ""}};
  if (const char* old = std::getenv("OLD_SERVER"); old && *old) sides.emplace_back("other", old);
  const char* rounds_env = std::getenv("IMPORT_MEMORY_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 2;
  std::printf("%d concurrent imports of a %.1f MB book (%d chapters) each, a fresh server per round\n", kImports,
              static_cast<double>(books[0].bytes.size()) / 1e6, books[0].chapters);
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [name, binary] : sides) {
      RoundFigures fig;
      if (!ImportRound(binary, books, fig)) return 1;
      char under[64] = "not within 2 s";
      if (fig.under_goal_s >= 0) std::snprintf(under, sizeof under, "after %.2f s", fig.under_goal_s);
      std::printf("round %d, %s: imports %.1f s; resident before %.1f MB, peak %.1f MB, 1 s after %.1f MB, 2 s after "
                  "%.1f MB; under 40 MB %s (goal within 2 s)\n",
                  round, name.c_str(), fig.import_s, fig.before_mb, fig.peak_mb, fig.at_1s_mb, fig.at_2s_mb, under);
      std::fflush(stdout);
    }
  }
  return 0;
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
  std::fflush(stdout);
  return ImportMemoryRounds();
}

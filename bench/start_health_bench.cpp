// A real start on a big data folder: a novel of 2000 chapters of about 3000 Chinese characters
// each and 200 assets, written through the store into a throw-away home; then the built server is
// started on it again and again, each time timed from its launch until its first answer to
// GET /health, and stopped. With OLD_SERVER=<another build's quillory-server>, that server is
// started in the same rounds, alternating with ours (ours first), so that both see the same disk and
// load. Prints every round, the medians and their ratio.
//
//   build/start_health_bench        (ROUNDS=7 OLD_SERVER=)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "filestore/assets.h"
#include "filestore/store.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port free at this moment (an earlier build may not take PORT=0).
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// True when a GET /health on a fresh connection answers 200.
bool Healthy(uint16_t port) {
  bench_server::Connection c(port);
  return c.Request("GET", "/health") == 200;
}

// Starts the server binary over the home, waits for its first healthy answer (polling every
// millisecond), stops it; the milliseconds from the launch to that answer, or -1.
double TimedStart(const bench_server::Home& home, const std::string& bin) {
  const uint16_t port = FreePort();
  std::vector<std::string> env = {"HOME=" + home.home, "PORT=" + std::to_string(port),
                                  "USER_SERVICE_URL=http://127.0.0.1:9"};
  for (const char* keep : {"PATH", "TZ", "LANG"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    FILE* f = std::fopen((home.home + "/server.log").c_str(), "a");
    if (f) {
      ::dup2(::fileno(f), 1);
      ::dup2(::fileno(f), 2);
    }
    (void)!::chdir(home.home.c_str());
    std::string b = bin;
    char* argv[] = {b.data(), nullptr};
    ::execve(b.c_str(), argv, envp.data());
    ::_exit(127);
  }
  double ms = -1;
  for (int i = 0; i < 20000; ++i) {
    if (Healthy(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 7;
  const char* old = std::getenv("OLD_SERVER");
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const std::string ours = self.substr(0, self.rfind('/')) + "/quillory-server";

  bench_server::Home home;
  {
    auto fs = filestore::FileStore::Open(home.data_dir);
    if (!fs) return 1;
    bench_server::Novel novel = bench_server::MakeNovel(**fs, "基准", 2000, 3000);
    for (int i = 0; i < 200; ++i) {
      filestore::Asset a;
      a.novel_id = novel.id;
      a.type = i % 2 ? "character" : "location";
      a.name = "资产" + std::to_string(i);
      a.description = bench_server::ChapterText(200, i);
      if (!filestore::CreateAsset(**fs, a)) return 1;
    }
  }
  struct Binary {
    const char* name;
    std::string path;
    std::vector<double> ms;
  };
  std::vector<Binary> bins = {{"ours", ours, {}}};
  if (old && *old) bins.push_back({"old", old, {}});
  // One start of each first: it warms the disk's cache and settles whatever the writing left.
  for (auto& b : bins) (void)TimedStart(home, b.path);
  for (int r = 0; r < rounds; ++r) {
    for (auto& b : bins) {
      const double ms = TimedStart(home, b.path);
      if (ms < 0) {
        std::fprintf(stderr, "%s did not answer /health (log %s/server.log)\n", b.name, home.home.c_str());
        return 1;
      }
      b.ms.push_back(ms);
      std::printf("round %d %-4s start until /health %8.2f ms\n", r + 1, b.name, ms);
    }
  }
  for (auto& b : bins) std::printf("%-4s median %8.2f ms over %d rounds\n", b.name, Median(b.ms), rounds);
  if (bins.size() == 2) std::printf("ours / old: %.2f\n", Median(bins[0].ms) / Median(bins[1].ms));
  return 0;
}

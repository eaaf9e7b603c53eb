// The server's resident memory around 8 concurrent chapter listings of a 5000-chapter novel: the
// built server runs as a child process over a throw-away home; its resident memory is sampled
// before, during and after the listings. Prints the peak and the memory it keeps 1 s after the
// last answer (goal: back under 40 MB within a second).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChapters = 5000;
constexpr int kCharsPerChapter = 3000;
constexpr int kListings = 8;

}  // namespace

int main() {
  bench_server::Home home;
  bench_server::Novel novel;
  {
    auto fs = filestore::FileStore::Open(home.data_dir);
    if (!fs) {
      std::fprintf(stderr, "data folder: %s\n", fs.error().message.c_str());
      return 1;
    }
    novel = bench_server::MakeNovel(**fs, "内存基准", kChapters, kCharsPerChapter);
  }
  bench_server::Server server(home);
  if (!server.ok()) return 1;
  const std::string path = "/api/novels/" + novel.id + "/chapters";
  {
    // One listing first, so that what the server keeps for good (code pages, caches) is in the
    // figure before.
    bench_server::Connection warm(server.port());
    if (warm.Request("GET", path) != 200) {
      std::fprintf(stderr, "listing failed\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = bench_server::ResidentKB(server.pid());

  for (int round = 1; round <= 3; ++round) {
    std::atomic<int> running{kListings};
    std::atomic<long> peak{0};
    std::atomic<size_t> answer_bytes{0};
    std::atomic<bool> failed{false};
    std::thread sampler([&] {
      while (running.load() > 0) {
        long kb = bench_server::ResidentKB(server.pid());
        if (kb > peak.load()) peak = kb;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kListings; ++i) {
      clients.emplace_back([&] {
        bench_server::Connection conn(server.port());
        std::string body;
        if (conn.Request("GET", path, "", &body) != 200) failed = true;
        answer_bytes = body.size();
        --running;
      });
    }
    for (auto& t : clients) t.join();
    sampler.join();
    const double listing_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) {
      std::fprintf(stderr, "a listing failed\n");
      return 1;
    }
    auto done = Clock::now();
    long at_100ms = 0, at_1s = 0;
    while (Clock::now() - done < std::chrono::milliseconds(1000)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      long kb = bench_server::ResidentKB(server.pid());
      if (kb > peak.load()) peak = kb;
      if (at_100ms == 0 && Clock::now() - done >= std::chrono::milliseconds(100)) at_100ms = kb;
    }
    at_1s = bench_server::ResidentKB(server.pid());
    std::printf("round %d: %d concurrent listings of %d chapters (answer %.1f MB) in %.2f s; resident before %.1f MB, "
                "peak %.1f MB, 100 ms after %.1f MB, settled 1 s after %.1f MB (goal < 40 MB)\n",
                round, kListings, kChapters, static_cast<double>(answer_bytes.load()) / 1e6, listing_s,
                static_cast<double>(before) / 1024, static_cast<double>(peak.load()) / 1024,
                static_cast<double>(at_100ms) / 1024, static_cast<double>(at_1s) / 1024);
  }
  return 0;
}

// Reading one chapter (GET) and saving it (PUT) over HTTP against the built server, on novels of 100,
// 1000 and 5000 chapters of 3000 Chinese characters each in one data folder. The sizes are taken in
// turn, round after round, so that load from other programs falls on all alike. Prints the median
// and p99 latency and the requests per second of each, and the 5000-chapter figures against the
// 100-chapter ones (goal: within 1.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_process.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {100, 1000, 5000};
constexpr int kCharsPerChapter = 3000;

struct Samples {
  std::vector<double> ms;
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
  }
  double PerSecond() const {
    double total = 0;
    for (double m : ms) total += m;
    return total > 0 ? 1000.0 * static_cast<double>(ms.size()) / total : 0;
  }
};

// Times `n` requests on one kept-alive connection (fewer when `budget` runs out); false on a
// failed request.
template <class F>
bool Time(Samples& s, int n, std::chrono::seconds budget, F&& request) {
  auto start = Clock::now();
  for (int i = 0; i < n && Clock::now() - start < budget; ++i) {
    auto t0 = Clock::now();
    if (!request(i)) return false;
    s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return true;
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("CHAPTER_HTTP_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  constexpr int kPerRound = 30;
  bench_server::Home home;
  std::vector<bench_server::Novel> novels;
  {
    auto fs = filestore::FileStore::Open(home.data_dir);
    if (!fs) {
      std::fprintf(stderr, "data folder: %s\n", fs.error().message.c_str());
      return 1;
    }
    for (int n : kSizes) novels.push_back(bench_server::MakeNovel(**fs, std::to_string(n) + "章", n, kCharsPerChapter));
  }
  bench_server::Server server(home);
  if (!server.ok()) return 1;

  const size_t sizes = std::size(kSizes);
  std::vector<Samples> gets(sizes), puts(sizes);
  bench_server::Connection conn(server.port());
  // One request of each kind first, so that no size pays for the first one.
  for (size_t k = 0; k < sizes; ++k) {
    (void)conn.Request("GET", "/api/novels/" + novels[k].id + "/chapters/" + novels[k].chapter_ids.back());
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < sizes; ++k) {
      const auto& nv = novels[k];
      // The last chapter: its lookup and its index are the farthest from the front.
      const std::string path = "/api/novels/" + nv.id + "/chapters/" + nv.chapter_ids.back();
      std::string body;
      bool ok = Time(gets[k], kPerRound, std::chrono::seconds(20),
                     [&](int) { return conn.Request("GET", path, "", &body) == 200; });
      const std::string text = bench_server::ChapterText(kCharsPerChapter, 7);
      ok = ok && Time(puts[k], kPerRound, std::chrono::seconds(20), [&](int i) {
             util::json::Ordered req = {{"title", "第" + std::to_string(nv.chapter_ids.size()) + "章"},
                                        {"content", text + "\n第" + std::to_string(round * kPerRound + i) + "次修改"},
                                        {"summary", "本章概要"},
                                        {"status", "draft"}};
             return conn.Request("PUT", path, util::json::Dump(req), &body) == 200;
           });
      if (!ok) {
        std::fprintf(stderr, "a request on the %d-chapter novel failed: %s\n", kSizes[k], body.substr(0, 300).c_str());
        return 1;
      }
    }
  }
  std::printf("%-8s %-4s %8s %10s %10s %10s\n", "chapters", "op", "requests", "median ms", "p99 ms", "req/s");
  for (size_t k = 0; k < sizes; ++k) {
    for (auto [name, s] : {std::pair{"GET", &gets[k]}, std::pair{"PUT", &puts[k]}}) {
      std::printf("%-8d %-4s %8zu %10.2f %10.2f %10.1f\n", kSizes[k], name, s->ms.size(), s->Quantile(0.5),
                  s->Quantile(0.99), s->PerSecond());
    }
  }
  const size_t last = sizes - 1;
  for (auto [name, v] : {std::pair{"GET", &gets}, std::pair{"PUT", &puts}}) {
    const Samples& small = (*v)[0];
    const Samples& big = (*v)[last];
    std::printf("%s one chapter, %d against %d chapters: median %.2fx, p99 %.2fx (goal <= 1.5x)\n", name, kSizes[last],
                kSizes[0], big.Quantile(0.5) / small.Quantile(0.5), big.Quantile(0.99) / small.Quantile(0.99));
  }
  return 0;
}

// Chapter saves that change the novel's totals, over HTTP against the built server: a novel of
// 200 chapters of about 3000 Chinese characters; 1 and then 8 connections save chapters of it
// (each connection its own chapters) for DURATION seconds, every save a text of another length, so
// that every save changes the novel's word total (and marks the novel until its totals last). With
// OLD_SERVER=<another build's quillory-server>, that server is measured in the same rounds,
// alternating with ours (ours first) on the same data folder, one server at a time. Prints saves
// per second and the median latency of every round, the medians over the rounds and their ratio.
//
//   build/save_totals_bench        (ROUNDS=3 DURATION=5 OLD_SERVER=)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_second = 0;
  double median_ms = 0;
};

// `conns` connections save for `seconds`; connection t saves the chapters t, t + conns, ...
Figures SaveLoad(uint16_t port, const bench_server::Novel& novel, int conns, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> ms(static_cast<size_t>(conns));
  std::vector<std::thread> threads;
  std::vector<std::string> texts;
  for (int k = 0; k < 7; ++k) texts.push_back(bench_server::ChapterText(3000 - k, 3));
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      bench_server::Connection c(port);
      std::string body;
      for (int i = 0; !stop.load(); ++i) {
        const auto& id = novel.chapter_ids[static_cast<size_t>(t + conns * (i % 4)) % novel.chapter_ids.size()];
        // A text of another length each time: the word total moves with every save.
        util::json::Ordered req = {{"title", "章"}, {"content", texts[static_cast<size_t>(i % 7)]}};
        const auto began = Clock::now();
        if (c.Request("PUT", "/api/novels/" + novel.id + "/chapters/" + id, util::json::Dump(req), &body) != 200) {
          std::fprintf(stderr, "a save failed: %s\n", body.substr(0, 200).c_str());
          failed = true;
          return;
        }
        ms[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  if (failed) std::exit(1);
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.median_ms = all.empty() ? 0 : all[all.size() / 2];
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 3;
  const int seconds = std::getenv("DURATION") ? std::atoi(std::getenv("DURATION")) : 5;
  const char* old = std::getenv("OLD_SERVER");
  bench_server::Home home;
  bench_server::Novel novel;
  {
    auto fs = filestore::FileStore::Open(home.data_dir);
    if (!fs) return 1;
    novel = bench_server::MakeNovel(**fs, "基准", 200, 3000);
  }
  std::vector<std::pair<std::string, std::string>> bins = {{"ours", ""}};
  if (old && *old) bins.push_back({"old", old});
  std::map<std::string, std::map<int, std::vector<double>>> rates;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, bin] : bins) {
      bench_server::Server server(home, bin);
      if (!server.ok()) return 1;
      for (int conns : {1, 8}) {
        Figures f = SaveLoad(server.port(), novel, conns, seconds);
        rates[name][conns].push_back(f.per_second);
        std::printf("round %d %-4s %d conn: %8.1f saves/s, median %6.2f ms\n", r + 1, name.c_str(), conns,
                    f.per_second, f.median_ms);
        std::fflush(stdout);
      }
    }
  }
  for (int conns : {1, 8}) {
    for (const auto& [name, bin] : bins) {
      std::printf("%-4s %d conn: median %8.1f saves/s over %d rounds\n", name.c_str(), conns,
                  Median(rates[name][conns]), rounds);
    }
    if (bins.size() == 2) {
      std::printf("%d conn: ours / old %.2f\n", conns, Median(rates["ours"][conns]) / Median(rates["old"][conns]));
    }
  }
  return 0;
}

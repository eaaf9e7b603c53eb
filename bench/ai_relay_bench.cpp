// The free chat relay under load: 64 concurrent POST /api/ai/chat streams of 2,000 pieces each
// from the fake provider, against reading the fake provider directly in the same run.
//
//   ./build/ai_relay_bench
//
// The two are taken in turns, round after round. Prints each round's mean stream time of both, the
// added time per piece (goal: under 50 µs; the median of the rounds), the CPU time per piece of the
// whole process for both (the relay's own cost, whatever the machine's load), whether every piece
// arrived in order, and the resident memory per open stream (goal: under 256 KB),
// measured while 64 relayed streams are held open mid-reply. The memory figure includes the
// benchmark's own client side of each stream (its thread and connection), so it is an upper bound.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.h"
#include "filestore/providers.h"
#include "support/fake_provider.h"
#include "support/fake_user_service.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
using testing_support::FakeProvider;

constexpr int kStreams = 64;
constexpr int kPieces = 2000;

std::string PieceText(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "第%04d段 words ", i);
  return buf;
}

long ResidentKB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct RunResult {
  double mean_ms = 0;
  double cpu_us_per_piece = 0;  // the whole process (fake provider, server, client) per piece
  int in_order = 0;  // streams that got every piece in order and a last event
};

// Reads `kStreams` streams at once; `event` checks one event of stream s and says whether it was
// the n-th piece; the stream is complete when kPieces pieces came in order.
RunResult Run(const std::string& base, const std::string& path, const std::string& body, bool relay) {
  std::vector<double> ms(kStreams, 0);
  std::vector<int> ok(kStreams, 0);
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  double cpu0 = CPUSeconds();
  for (int s = 0; s < kStreams; ++s) {
    pool.emplace_back([&, s] {
      testing_support::HttpClient client(base);
      client.SetTimeout(120s);
      int next = 0;
      bool order = true, done = false;
      ready.fetch_add(1);
      while (ready.load() < kStreams) std::this_thread::yield();
      auto start = std::chrono::steady_clock::now();
      client.ReadEvents("POST", path, body, {}, [&](const std::string& data) {
        if (data == "[DONE]") {
          done = true;
          return true;
        }
        auto v = util::json::Parse(data);
        if (!v || !v->is_object()) {
          order = false;
          return true;
        }
        std::string text;
        if (relay) {
          if (v->value("done", false)) {
            done = true;
            return true;
          }
          text = v->value("content", "");
        } else {
          const auto& ch = (*v)["choices"];
          if (!ch.is_array() || ch.empty()) return true;
          const auto& d = ch[0]["delta"];
          if (!d.contains("content")) return true;
          text = d["content"].get<std::string>();
        }
        if (text != PieceText(next)) order = false;
        ++next;
        return true;
      });
      ms[s] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ok[s] = order && done && next == kPieces;
    });
  }
  for (auto& t : pool) t.join();
  RunResult r;
  r.cpu_us_per_piece = (CPUSeconds() - cpu0) * 1e6 / (static_cast<double>(kStreams) * kPieces);
  for (int s = 0; s < kStreams; ++s) {
    r.mean_ms += ms[s] / kStreams;
    r.in_order += ok[s];
  }
  return r;
}

}  // namespace

int main() {
  const auto& app = testing_support::StartTestApp();
  testing_support::FakeUserService users;
  testing_support::FakeReply login;
  login.body = testing_support::FakeUserService::TokenAnswer("acc-bench", "ref-bench", 3600);
  users.Reply("POST", "/api/v1/auth/login", login);
  testing_support::StartTestApp().app->ReplaceSession(users.BaseURL());
  if (!testing_support::StartTestApp().app->Session()->Login("writer", "pw")) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }

  FakeProvider fake;
  ChatScript script;
  for (int i = 0; i < kPieces; ++i) script.Text(PieceText(i));
  script.Usage(100, kPieces, 100 + kPieces);
  fake.SetDefault(script);

  filestore::AIProvider p;
  p.name = "bench";
  p.baseUrl = fake.BaseURL();
  p.apiKey = "sk-bench";
  p.isDefault = true;
  p.isActive = true;
  filestore::AIModel m;
  m.name = "bench-model";
  m.is_default = true;
  m.type = "chat";
  p.models = std::vector<filestore::AIModel>{m};
  if (!filestore::CreateProvider(*app.store, p)) {
    std::fprintf(stderr, "cannot create the provider\n");
    return 1;
  }
  (void)filestore::UpdateProvider(*app.store, p.id, util::json::Value{{"is_active", true}});

  const std::string direct_body =
      R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"写一章"}]})";
  const std::string relay_body = R"({"messages":[{"role":"user","content":"写一章"}]})";

  // A warm-up of each, then rounds that take the two in turns (direct, relayed, relayed, direct, ...),
  // so that a change of the machine's load does not tilt the comparison: each round pairs one
  // direct run with the relayed run next to it.
  Run(fake.RootURL(), "/v1/chat/completions", direct_body, false);
  Run(app.base_url, "/api/ai/chat", relay_body, true);
  constexpr int kRounds = 6;
  std::vector<double> added, cpu_added, direct_ms, relay_ms;
  int direct_ok = 0, relay_ok = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunResult direct, relay;
    if (round % 2 == 0) {
      direct = Run(fake.RootURL(), "/v1/chat/completions", direct_body, false);
      relay = Run(app.base_url, "/api/ai/chat", relay_body, true);
    } else {
      relay = Run(app.base_url, "/api/ai/chat", relay_body, true);
      direct = Run(fake.RootURL(), "/v1/chat/completions", direct_body, false);
    }
    direct_ok += direct.in_order == kStreams;
    relay_ok += relay.in_order == kStreams;
    direct_ms.push_back(direct.mean_ms);
    relay_ms.push_back(relay.mean_ms);
    added.push_back((relay.mean_ms - direct.mean_ms) * 1000.0 / kPieces);
    cpu_added.push_back(relay.cpu_us_per_piece - direct.cpu_us_per_piece);
    std::printf("round %d: direct %.1f ms, relayed %.1f ms per stream; added %.2f us per piece (CPU: direct %.2f us, "
                "relayed %.2f us)\n",
                round + 1, direct.mean_ms, relay.mean_ms, added.back(), direct.cpu_us_per_piece,
                relay.cpu_us_per_piece);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto [lo, hi] = std::minmax_element(added.begin(), added.end());
  std::printf("streams: %d x %d pieces, %d rounds taken in turns\n", kStreams, kPieces, kRounds);
  std::printf("direct from the fake provider: %.1f ms per stream (median; %d/%d rounds complete and in order)\n",
              median(direct_ms), direct_ok, kRounds);
  std::printf("through POST /api/ai/chat:     %.1f ms per stream (median; %d/%d rounds complete and in order)\n",
              median(relay_ms), relay_ok, kRounds);
  std::printf("added time per piece: %.2f us (median of the rounds, %.2f-%.2f; goal < 50 us)\n", median(added), *lo,
              *hi);
  std::printf("CPU time per piece added by the relay, whole process: %.2f us (median of the rounds)\n",
              median(cpu_added));

  // Memory: 64 relayed streams held open in the middle of their replies.
  ChatScript held;
  for (int i = 0; i < 20; ++i) held.Text(PieceText(i));
  held.Delay(3s);
  for (int i = 20; i < 40; ++i) held.Text(PieceText(i));
  fake.SetDefault(held);
  std::this_thread::sleep_for(300ms);
  long before = ResidentKB();
  long peak = before;
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop.load()) {
      peak = std::max(peak, ResidentKB());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> holders;
  std::atomic<int> finished{0};
  for (int s = 0; s < kStreams; ++s) {
    holders.emplace_back([&] {
      testing_support::HttpClient client(app.base_url);
      client.SetTimeout(60s);
      client.ReadEvents("POST", "/api/ai/chat", relay_body, {}, [](const std::string&) { return true; });
      finished.fetch_add(1);
    });
  }
  for (auto& t : holders) t.join();
  stop = true;
  sampler.join();
  std::printf("resident memory per open stream: %.1f KB (goal < 256 KB; %ld KB before, %ld KB at the peak)\n",
              static_cast<double>(peak - before) / kStreams, before, peak);
  std::printf("streams finished: %d/%d\n", finished.load(), kStreams);
  (void)filestore::DeleteProvider(*app.store, p.id);
  testing_support::StopTestAppEngine();
  bool ok = direct_ok == kRounds && relay_ok == kRounds;
  return ok ? 0 : 1;
}

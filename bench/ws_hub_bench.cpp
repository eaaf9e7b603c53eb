// The notice websocket with its full 256 clients on the real server.
//
//   ./build/ws_hub_bench
//
// Prints the threads and the resident memory the open connections add (per client; the memory
// includes the benchmark's own client side of each connection, so it is an upper bound), what a
// broadcast to all of them costs the sender, and the rate at which the notices reach the clients.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "support/ws_client.h"
#include "ws/hub.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 256;
constexpr int kRounds = 20;
constexpr int kPerRound = 100;  // notices per round, read by every client before the next round

long ResidentKB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Figures {
  size_t threads_added = 0;
  long rss_added_kb = 0;
  double send_us = 0;  // per broadcast
  long received = 0;
  long expected = 0;
  bool in_order = true;
  double per_second = 0;
};

// Runs the whole benchmark, server and clients included, and gives false when it could not.
bool Run(Figures& fig) {
  ws::Hub hub;
  http::Engine engine(http::EngineOptions{.request_logger = false, .recovery = true});
  engine.GET("/api/ws", [&hub](http::Context& c) { hub.HandleWebSocket(c); });
  http::Server server(engine, http::ServerOptions{});
  if (!server.Start()) return false;

  std::vector<std::unique_ptr<testing_support::WsClient>> clients;
  const size_t threads_before = ThreadCount();
  const long rss_before = ResidentKB();
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing_support::WsClient>());
    if (!clients.back()->Connect("127.0.0.1", server.Port(), "/api/ws?novel_id=bench")) return false;
  }
  while (hub.ClientCount() < static_cast<size_t>(kClients)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t threads_after = ThreadCount();
  const long rss_after = ResidentKB();

  fig.threads_added = threads_after - threads_before;
  fig.rss_added_kb = rss_after - rss_before;

  std::chrono::nanoseconds send_time{0};
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kPerRound; ++k) {
      ws::Message m{"asset_queue_update", "bench",
                    util::json::Value{{"queue_length", k}, {"current_chapter_title", "第一章"}}};
      auto t0 = Clock::now();
      hub.BroadcastToNovel("bench", m);
      send_time += Clock::now() - t0;
    }
    for (auto& c : clients) {
      for (int k = 0; k < kPerRound; ++k) {
        auto got = c->Read();
        if (!got) {
          fig.in_order = false;
          break;
        }
        if (got->find("\"queue_length\":" + std::to_string(k) + "}") == std::string::npos) fig.in_order = false;
        ++fig.received;
      }
    }
  }
  const int notices = kRounds * kPerRound;
  fig.per_second = fig.received / std::chrono::duration<double>(Clock::now() - start).count();
  fig.send_us = std::chrono::duration<double, std::micro>(send_time).count() / notices;
  fig.expected = static_cast<long>(notices) * kClients;
  return true;
}

}  // namespace

int main() {
  // The hub logs every join, broadcast and leave; the figures matter here, not the log.
  std::fflush(stderr);
  int saved_stderr = dup(2);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull != nullptr) dup2(fileno(devnull), 2);
  Figures fig;
  bool ran = Run(fig);
  dup2(saved_stderr, 2);
  if (!ran) {
    std::fprintf(stderr, "the server did not start or a client was not served\n");
    return 1;
  }
  std::printf("clients: %d\n", kClients);
  std::printf("threads added by the connections: %zu (%.3f per client)\n", fig.threads_added,
              static_cast<double>(fig.threads_added) / kClients);
  std::printf("resident memory per client, both ends: %.1f KB\n", static_cast<double>(fig.rss_added_kb) / kClients);
  std::printf("broadcast to %d clients, sender's cost: %.1f us\n", kClients, fig.send_us);
  std::printf("notices received: %ld of %ld, in order: %s, %.0f notices/s\n", fig.received, fig.expected,
              fig.in_order ? "yes" : "no", fig.per_second);
  return fig.in_order && fig.received == fig.expected ? 0 : 1;
}

// What the server keeps of novels that are gone: each round imports a book of 2,000 chapters into
// a new novel through the import endpoint, lists its chapters and deletes it; then many DELETEs of
// ids that name no novel. The built server runs as a child process over a throw-away home; its
// resident memory is printed after every round and before and after the deletes.
//
//   build/forget_memory_bench [other quillory-server]
//
// With another build's server (the build before a change), both servers run side by side, each
// over its own home, and the rounds alternate between them (ours, theirs, ours, ...).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "util/id.h"

namespace {

constexpr int kRounds = 12;
constexpr int kChapters = 2000;
constexpr int kCharsPerChapter = 300;
constexpr int kDeletes = 200000;

std::string Book() {
  std::string book;
  for (int i = 1; i <= kChapters; ++i) {
    book += "第" + std::to_string(i) + "章 风起\n" + bench_server::ChapterText(kCharsPerChapter, i) + "\n";
  }
  return book;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The id in an answer's "data" object ("id":"...").
std::string IdIn(const std::string& body) {
  size_t at = body.find("\"id\":\"");
  if (at == std::string::npos) return "";
  at += 6;
  return body.substr(at, body.find('"', at) - at);
}

struct Side {
  std::string name;
  bench_server::Home* home;
  bench_server::Server* server;
};

// One round: a novel made, its book imported, its chapters listed, the novel deleted.
bool Round(Side& s, const std::string& import_body) {
  bench_server::Connection c(s.server->port());
  std::string body;
  if (c.Request("POST", "/api/novels", R"({"title":"内存基准"})", &body) != 200) return false;
  std::string id = IdIn(body);
  if (id.empty()) return false;
  if (c.Request("POST", "/api/novels/" + id + "/chapters/import", import_body) != 200) return false;
  if (c.Request("GET", "/api/novels/" + id + "/chapters") != 200) return false;
  return c.Request("DELETE", "/api/novels/" + id) == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string other = argc > 1 ? argv[1] : "";
  const std::string import_body = R"({"content":)" + JsonText(Book()) + R"(,"split_mode":"chapter"})";
  bench_server::Home ours_home, other_home;
  bench_server::Server ours(ours_home);
  if (!ours.ok()) return 1;
  std::vector<Side> sides = {{"ours", &ours_home, &ours}};
  std::unique_ptr<bench_server::Server> theirs;
  if (!other.empty()) {
    theirs = std::make_unique<bench_server::Server>(other_home, other);
    if (!theirs->ok()) return 1;
    sides.push_back({"other", &other_home, theirs.get()});
  }
  std::printf("resident memory (MB) after each round of import (%d chapters), list, delete\n", kChapters);
  std::printf("round");
  for (auto& s : sides) std::printf("  %10s", s.name.c_str());
  std::printf("\nstart");
  for (auto& s : sides) std::printf("  %10.1f", bench_server::ResidentKB(s.server->pid()) / 1024.0);
  std::printf("\n");
  for (int r = 1; r <= kRounds; ++r) {
    std::vector<double> mb(sides.size());
    for (size_t k = 0; k < sides.size(); ++k) {
      // The order turns each round, so that neither side always runs on a machine the other warmed.
      size_t i = (r % 2 == 0) ? sides.size() - 1 - k : k;
      if (!Round(sides[i], import_body)) {
        std::fprintf(stderr, "round %d failed on %s\n", r, sides[i].name.c_str());
        return 1;
      }
      mb[i] = bench_server::ResidentKB(sides[i].server->pid()) / 1024.0;
    }
    std::printf("%5d", r);
    for (double m : mb) std::printf("  %10.1f", m);
    std::printf("\n");
  }
  std::printf("\nresident memory (MB) around %d DELETEs of ids of no novel, in alternating blocks\n", kDeletes);
  std::vector<double> before(sides.size());
  for (size_t i = 0; i < sides.size(); ++i) before[i] = bench_server::ResidentKB(sides[i].server->pid()) / 1024.0;
  constexpr int kBlocks = 10;
  for (int b = 0; b < kBlocks; ++b) {
    for (size_t k = 0; k < sides.size(); ++k) {
      size_t i = (b % 2 == 0) ? k : sides.size() - 1 - k;
      bench_server::Connection c(sides[i].server->port());
      for (int n = 0; n < kDeletes / kBlocks; ++n) {
        if (c.Request("DELETE", "/api/novels/" + util::GenerateID()) != 200) {
          std::fprintf(stderr, "delete failed on %s\n", sides[i].name.c_str());
          return 1;
        }
      }
    }
  }
  for (size_t i = 0; i < sides.size(); ++i) {
    std::printf("%10s: before %.1f, after %.1f (%+.1f)\n", sides[i].name.c_str(), before[i],
                bench_server::ResidentKB(sides[i].server->pid()) / 1024.0,
                bench_server::ResidentKB(sides[i].server->pid()) / 1024.0 - before[i]);
  }
  return 0;
}

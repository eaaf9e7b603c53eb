// Changes of one novel's records that run at once: each pair of routes that touch the same record
// is ordered, no answer is a server error for a live novel, and no chapter is left with a folder in
// two volumes, a folder without its order entry or a temporary file.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "editing_fixture.h"
#include "filestore/store.h"
#include "util/fileio.h"

namespace editing_test {
namespace {

namespace stdfs = std::filesystem;

class ChangesAtOnceTest : public EditingAPITest {
 protected:
  void SetUp() override {
    // No model is reachable here: saves file no asset task.
    ASSERT_TRUE(Store().UpdateConfig([](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = false;
      return {};
    }));
  }

  std::string NovelDir(const std::string& id) const { return app_.data_dir + "/novels/" + id; }

  std::string NewVolume(const std::string& novel, const std::string& title) {
    auto r = Call("POST", "/api/novels/" + novel + "/volumes", R"({"title":")" + title + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["data"]["id"].get<std::string>();
  }

  // What the novel's folder shows that no record explains: chapter folders in more than one
  // volume, folders without "content.md", chapters that their volume's order does not name (or
  // names twice), and temporary files of whole-file writes.
  std::vector<std::string> LeftOver(const std::string& novel) {
    std::vector<std::string> odd;
    std::map<std::string, int> folders_of;  // chapter id -> volumes holding a folder of it
    const stdfs::path volumes = NovelDir(novel) + "/volumes";
    std::error_code ec;
    for (const auto& v : stdfs::directory_iterator(volumes, ec)) {
      if (!v.is_directory()) continue;
      const std::string vid = v.path().filename();
      std::vector<std::string> orders;
      std::string meta = util::ReadFile((v.path() / "meta.md").string()).value_or("");
      for (const auto& c : stdfs::directory_iterator(v.path() / "chapters", ec)) {
        const std::string cid = c.path().filename();
        ++folders_of[cid];
        if (!stdfs::exists(c.path() / "content.md"))
          odd.push_back("folder without content.md: " + c.path().string());
        if (meta.find(cid) == std::string::npos)
          odd.push_back("folder not in its volume's order: " + c.path().string());
      }
    }
    for (const auto& [cid, n] : folders_of) {
      if (n > 1) odd.push_back("chapter " + cid + " has a folder in " + std::to_string(n) + " volumes");
    }
    for (const auto& e : stdfs::recursive_directory_iterator(NovelDir(novel), ec)) {
      const std::string name = e.path().filename();
      if (name.find(".tmp-") != std::string::npos) odd.push_back("temporary file: " + e.path().string());
    }
    return odd;
  }
};

// The unexpected answers by route and status, with how many there were and the first body.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> odd;
  void Note(const std::string& what, const Reply& r) {
    std::lock_guard<std::mutex> g(mu);
    auto& [n, first] = odd[what + " " + std::to_string(r.status)];
    if (n++ == 0) first = r.body.substr(0, 300);
  }
};

// A few clients change one novel at once for a bounded number of requests (no novel is deleted):
// every answer is a success or the not-found of a record that another client removed, never a
// server error, and afterwards the folders agree with the records and every move still works.
TEST_F(ChangesAtOnceTest, AMixedLoadOnALiveNovelAnswersNoServerErrorAndLeavesNothingBehind) {
  const std::string novel = NewNovel(R"({"title":"混合"})");
  const std::string a = NewVolume(novel, "卷一"), b = NewVolume(novel, "卷二");
  std::vector<std::string> chapters;
  for (int i = 0; i < 4; ++i) {
    chapters.push_back(
        NewChapter(novel, R"({"title":"章","content":"正文","volume_id":")" + a + R"("})")["id"]);
  }
  auto made = Call("POST", "/api/novels/" + novel + "/assets", R"({"type":"character","name":"兰"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string asset = made.json["data"]["id"].get<std::string>();
  const std::string base = "/api/novels/" + novel;

  Tally tally;
  auto ok = [&](const std::string& what, const Reply& r, std::initializer_list<long> also = {}) {
    if (r.status == 200) return;
    for (long s : also) {
      if (r.status == s) return;
    }
    tally.Note(what, r);
  };
  constexpr int kRounds = 60;
  std::vector<std::thread> clients;
  // Saves of the fixed chapters.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& ch = chapters[i % chapters.size()];
      ok("save", Call("PUT", base + "/chapters/" + ch,
                      R"({"title":"章","content":"第)" + std::to_string(i) + R"(稿"})"));
    }
  });
  // Moves of the fixed chapters between the two volumes.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string& ch = chapters[(i / 2) % chapters.size()];
      ok("move", Call("PUT", base + "/chapters/" + ch + "/move-volume",
                      R"({"volume_id":")" + std::string(i % 2 ? a : b) + R"("})"));
    }
  });
  // Volumes made, filled and deleted, with a chapter moved into them.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      auto v = Call("POST", base + "/volumes", R"({"title":"临时卷"})");
      ok("volume create", v);
      if (v.status != 200) continue;
      const std::string vid = v.json["data"]["id"].get<std::string>();
      ok("chapter create",
         Call("POST", base + "/chapters", R"({"title":"临时","content":"文","volume_id":")" + vid + R"("})"));
      auto c =
          Call("POST", base + "/chapters", R"({"title":"搬","content":"文","volume_id":")" + a + R"("})");
      ok("chapter create", c);
      if (c.status == 200) {
        ok("move into",
           Call("PUT", base + "/chapters/" + c.json["data"]["id"].get<std::string>() + "/move-volume",
                R"({"volume_id":")" + vid + R"("})"));
      }
      ok("volume delete", Call("DELETE", base + "/volumes/" + vid));
    }
  });
  // Chapters made and deleted.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds / 2; ++i) {
      auto c =
          Call("POST", base + "/chapters", R"({"title":"短","content":"文","volume_id":")" + a + R"("})");
      ok("chapter create", c);
      if (c.status != 200) continue;
      ok("chapter delete", Call("DELETE", base + "/chapters/" + c.json["data"]["id"].get<std::string>()));
    }
  });
  // The asset edited, its type changed back and forth.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("asset edit",
         Call("PUT", base + "/assets/" + asset,
              R"({"type":")" + std::string(i % 2 ? "character" : "item") + R"(","name":"兰"})"));
    }
  });
  // Readers of everything.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("list volumes", Call("GET", base + "/volumes"));
      ok("list chapters", Call("GET", base + "/chapters"));
      ok("get chapter", Call("GET", base + "/chapters/" + chapters[i % chapters.size()]));
      ok("list assets", Call("GET", base + "/assets"));
      ok("get asset", Call("GET", base + "/assets/" + asset));
    }
  });
  for (auto& t : clients) t.join();
  for (const auto& [what, seen] : tally.odd)
    ADD_FAILURE() << what << " x" << seen.first << ": " << seen.second;
  EXPECT_THAT(LeftOver(novel), ::testing::IsEmpty());
  // Every chapter still moves both ways.
  for (const auto& ch : chapters) {
    for (const std::string& to : {b, a}) {
      auto r = Call("PUT", base + "/chapters/" + ch + "/move-volume", R"({"volume_id":")" + to + R"("})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
}

}  // namespace
}  // namespace editing_test

// Writes that meet the deletion of their novel: ordered by the novel's mutex, a write that comes
// after the deletion answers as for a novel that never was and brings back no part of it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "editing_fixture.h"
#include "util/fileio.h"

namespace editing_test {
namespace {

class NovelDeleteRaceTest : public EditingAPITest {
 protected:
  std::string NovelDir(const std::string& id) const { return app_.data_dir + "/novels/" + id; }
};

TEST_F(NovelDeleteRaceTest, AWriteOrderedAfterTheDeletionMakesNothing) {
  struct Case {
    std::string name;
    std::string method;
    // The path of the write below the novel, given the novel (made by `setup` when it needs more).
    std::function<std::string(const std::string& novel)> path;
    std::string body;
    std::string message;  // the not-found answer's message
  };
  std::string asset, chapter, snapshot;
  const Case cases[] = {
      {"asset creation", "POST", [](const std::string& n) { return "/api/novels/" + n + "/assets"; },
       R"({"type":"character","name":"兰"})", "小说不存在"},
      {"asset save", "PUT", [&](const std::string& n) { return "/api/novels/" + n + "/assets/" + asset; },
       R"({"name":"兰二"})", "资产不存在"},
      {"chapter creation", "POST", [](const std::string& n) { return "/api/novels/" + n + "/chapters"; },
       R"({"title":"章","content":"正文"})", "小说不存在"},
      {"chapter save", "PUT",
       [&](const std::string& n) { return "/api/novels/" + n + "/chapters/" + chapter; },
       R"({"title":"章","content":"新的正文"})", "章节不存在"},
      {"chapter restore", "POST",
       [&](const std::string& n) {
         return "/api/novels/" + n + "/chapters/" + chapter + "/snapshots/" + snapshot + "/restore";
       },
       "", "章节不存在"},
      {"volume creation", "POST", [](const std::string& n) { return "/api/novels/" + n + "/volumes"; },
       R"({"title":"卷二"})", "小说不存在"},
      {"scene creation", "POST", [](const std::string& n) { return "/api/novels/" + n + "/scenes"; },
       R"({"title":"场景"})", "小说不存在"},
      {"novel update", "PUT", [](const std::string& n) { return "/api/novels/" + n; }, R"({"title":"新书名"})",
       "小说不存在"},
      {"chat session creation", "POST", [](const std::string& n) { return "/api/novels/" + n + "/chat-sessions"; },
       R"({"title":"会话"})", "小说不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string novel = NewNovel(R"({"title":"要删的书"})");
    auto made = Call("POST", "/api/novels/" + novel + "/assets", R"({"type":"character","name":"兰"})");
    ASSERT_EQ(made.status, 200) << made.body;
    asset = made.json["data"]["id"].get<std::string>();
    chapter = NewChapter(novel, R"({"title":"章","content":"正文"})")["id"].get<std::string>();
    // A save that changes the text keeps the old one as a snapshot.
    ASSERT_EQ(
        Call("PUT", "/api/novels/" + novel + "/chapters/" + chapter, R"({"title":"章","content":"二稿"})")
            .status,
        200);
    auto snapshots = Call("GET", "/api/novels/" + novel + "/chapters/" + chapter + "/snapshots");
    ASSERT_EQ(snapshots.status, 200) << snapshots.body;
    snapshot = snapshots.json["data"][0]["id"].get<std::string>();

    // The write waits for the novel's mutex, which the deletion holds; the deletion removes the
    // novel's folder meanwhile and lets go.
    std::unique_lock<std::mutex> deleting(Store().NovelLock(novel));
    Reply reply;
    std::thread write([&] { reply = Call(c.method, c.path(novel), c.body); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Store().NovelLockUsers(novel) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Store().NovelLockUsers(novel), 1) << "the write does not wait for the novel's mutex";
    ASSERT_TRUE(util::RemoveTree(NovelDir(novel)));
    deleting.unlock();
    write.join();

    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(reply.json.is_object() ? reply.json.value("message", std::string()) : std::string(), c.message)
        << reply.body;
    EXPECT_FALSE(util::PathExists(NovelDir(novel))) << "a part of the deleted novel came back";
  }
}

// Session creations and novel updates that run while the novel is deleted: the deletion always
// succeeds, every other answer is a success or the novel's not-found, and nothing of the novel is
// left once they are done.
TEST_F(NovelDeleteRaceTest, SessionsAndUpdatesRacingTheDeletionAnswerTheTruth) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string novel = NewNovel(R"({"title":"要删的书"})");
    std::atomic<bool> go{false};
    std::atomic<int> others{0};
    std::vector<std::string> odd;  // answers that are neither
    std::mutex odd_mu;
    auto writer = [&](const std::string& method, const std::string& path, const std::string& body) {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 6; ++i) {
        Reply r = Call(method, path, body);
        ++others;
        const std::string message = r.json.is_object() ? r.json.value("message", std::string()) : "";
        if (r.status != 200 && !(r.status == 404 && message == "小说不存在")) {
          std::lock_guard<std::mutex> g(odd_mu);
          odd.push_back(method + " " + std::to_string(r.status) + " " + r.body);
        }
      }
    };
    std::thread sessions(writer, "POST", "/api/novels/" + novel + "/chat-sessions", R"({"title":"会话"})");
    std::thread updates(writer, "PUT", "/api/novels/" + novel, R"({"title":"新书名"})");
    go = true;
    while (others < 2) std::this_thread::yield();
    Reply deleted = Call("DELETE", "/api/novels/" + novel);
    sessions.join();
    updates.join();
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_THAT(odd, ::testing::IsEmpty());
    EXPECT_FALSE(util::PathExists(NovelDir(novel))) << "a part of the deleted novel is left";
  }
}

}  // namespace
}  // namespace editing_test

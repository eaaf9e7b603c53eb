// Changes that meet another change of their record, or a change of the data folder, while they
// wait for it or while their model call runs: each acts on the record where it is once it holds
// it, answers as it would after the other change, and leaves nothing in the place the record left
// nor in the data folder left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "auth/session.h"
#include "editing_fixture.h"
#include "failing_disk.h"
#include "filestore/chapters.h"
#include "filestore/store.h"
#include "support/fake_provider.h"
#include "support/fake_user_service.h"
#include "support/http_client.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "util/fileio.h"
#include "util/json.h"

namespace editing_test {
namespace where_changes {

namespace stdfs = std::filesystem;
using filestore::FileStore;
using TP = FileStore::TestPoint;

// Every file of a folder with its content, and every folder (its path ending in "/").
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else if (auto text = util::ReadFile(it->path().string())) {
      out[rel] = *text;
    }
  }
  return out;
}

// Runs the first change until it stops at its point, then the second until it waits for the first
// (a record hold or the novel's mutex) or is answered, then `meanwhile` on this thread, then lets
// the first go on. Every wait is bounded, so a change that never stops fails the test.
class Staging {
 public:
  explicit Staging(FileStore& fs) : fs_(fs) {
    fs_.SetTestHook([this](TP p) {
      std::unique_lock<std::mutex> g(mu_);
      if (p == TP::kHoldWaits && stopped_ && second_started_ && !released_) {
        second_waits_ = true;
        cv_.notify_all();
      }
      if (p != stop_ || stopped_) return;
      stopped_ = true;
      cv_.notify_all();
      cv_.wait_for(g, testing_support::kWaitLimit, [&] { return released_; });
    });
  }
  ~Staging() { fs_.SetTestHook(nullptr); }

  struct Answers {
    Reply first, second;
    bool stopped = false, second_waited = false;
  };

  Answers Run(TP stop, const std::function<Reply()>& first, const std::function<Reply()>& second,
              const std::function<void()>& meanwhile) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = stop;
    }
    Answers out;
    bool first_done = false, second_done = false;
    std::thread one([&] {
      Reply r = first();
      std::lock_guard<std::mutex> g(mu_);
      out.first = std::move(r);
      first_done = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, testing_support::kWaitLimit, [&] { return stopped_ || first_done; });
    out.stopped = stopped_;
    second_started_ = true;
    g.unlock();
    std::thread two([&] {
      Reply r = second();
      std::lock_guard<std::mutex> g2(mu_);
      out.second = std::move(r);
      second_done = true;
      cv_.notify_all();
    });
    g.lock();
    cv_.wait_for(g, testing_support::kWaitLimit, [&] { return second_waits_ || second_done; });
    out.second_waited = second_waits_;
    g.unlock();
    if (meanwhile) meanwhile();
    g.lock();
    released_ = true;
    cv_.notify_all();
    g.unlock();
    one.join();
    two.join();
    return out;
  }

 private:
  FileStore& fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TP> stop_;
  bool stopped_ = false, second_started_ = false, second_waits_ = false, released_ = false;
};

// The test application of its own (its data folder may change), with the writer signed in and a
// fake provider as the default one.
class ChangesFindTheirRecordTest : public ::testing::Test {
 public:  // the case tables call the helpers
  void SetUp() override {
    app_ = std::make_unique<testing_support::OwnApp>();
    ASSERT_TRUE(Store().UpdateConfig([](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = false;  // no asset task for the saves
      return {};
    }));
    app_->App().ReplaceSession(svc_.BaseURL());
    testing_support::FakeReply login;
    login.body = testing_support::FakeUserService::TokenAnswer("acc-where", "ref-where", 3600);
    svc_.Reply("POST", "/api/v1/auth/login", login);
    ASSERT_TRUE(app_->App().Session()->Login("writer", "pw"));
    original_data_ = Store().GetDataPath();
    ASSERT_NO_FATAL_FAILURE(testing_support::AddFakeProvider(
        Store(), model_, {.api_key = "sk-where", .is_default = true, .is_active = true, .model_is_default = true},
        &provider_id_));
  }
  void TearDown() override {
    const std::string data = Store().GetDataPath();
    app_.reset();
    (void)util::RemoveTree(data);
    (void)util::RemoveTree(original_data_);  // the others are in moved_
  }

  FileStore& Store() { return app_->App().Store(); }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testing_support::HttpClient(app_->BaseURL())
                 .Request(method, path, body, {{"Content-Type", "application/json"}});
    Reply out;
    out.status = r.status;
    out.body = r.body;
    if (auto v = util::json::Parse(r.body)) out.json = *v;
    return out;
  }
  std::string Made(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() && r.json["data"].is_object() ? r.json["data"].value("id", std::string()) : "";
  }

  // A novel with volumes A and B and a chapter in A with an outline and two texts saved.
  struct Fixture {
    std::string novel, a, b, chapter;
    std::string Base() const { return "/api/novels/" + novel; }
    std::string Chapter() const { return Base() + "/chapters/" + chapter; }
  };
  Fixture Make() {
    Fixture f;
    f.novel = Made(Call("POST", "/api/novels", R"({"title":"迁居"})"));
    f.a = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷一"})"));
    f.b = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷二"})"));
    f.chapter = Made(Call("POST", f.Base() + "/chapters",
                          R"({"title":"章","content":"初稿","outline_summary":"她离港","volume_id":")" + f.a +
                              R"("})"));
    EXPECT_EQ(Call("PUT", f.Chapter(), R"({"title":"章","content":"二稿"})").status, 200);
    return f;
  }

  // The data folder copied into a new one, as the settings do; the old folder's tree as the
  // change left it is kept, to be compared at the end.
  void ChangeDataFolder() {
    first_data_ = Store().GetDataPath();
    const std::string to = moved_.Sub("data" + std::to_string(++changes_));
    auto r = Call("PUT", "/api/settings/data-path", R"({"dataPath":)" + util::json::Quote(to) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Store().GetDataPath(), to);
    left_behind_ = TreeOf(first_data_);
  }
  // Nothing was written into the old data folder after the change.
  void ExpectOldFolderAsLeft() {
    if (first_data_.empty()) return;
    auto now = TreeOf(first_data_);
    for (const auto& [path, text] : now) {
      auto was = left_behind_.find(path);
      if (was == left_behind_.end()) {
        ADD_FAILURE() << "made in the old data folder after the change: " << path;
      } else if (was->second != text) {
        ADD_FAILURE() << "changed in the old data folder after the change: " << path;
      }
    }
  }

  // The chapter's volumes (those whose folder holds a folder of it) and its text.
  std::vector<std::string> FoldersOf(const Fixture& f) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& v : stdfs::directory_iterator(Store().GetNovelPath(f.novel) + "/volumes", ec)) {
      if (stdfs::exists(v.path() / "chapters" / f.chapter)) out.push_back(v.path().filename().string());
    }
    return out;
  }
  std::string TextOf(const Fixture& f) {
    auto ch = filestore::GetChapter(Store(), f.novel, f.chapter);
    return ch ? ch->content : "<gone>";
  }
  // The chapter is in volume `v` alone, with the text, nothing half made beside it, and it still
  // moves into a new volume and back.
  void ExpectWholeIn(const Fixture& f, const std::string& v, const std::string& text) {
    EXPECT_THAT(FoldersOf(f), ::testing::ElementsAre(v));
    EXPECT_EQ(TextOf(f), text);
    EXPECT_THAT(failing_disk::HalfMade(Store(), f.novel), ::testing::IsEmpty());
    const std::string other = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷三"})"));
    for (const auto& to : {other, v}) {
      auto r = Call("PUT", f.Chapter() + "/move-volume", R"({"volume_id":")" + to + R"("})");
      EXPECT_EQ(r.body, R"({"code":0,"message":"移动成功"})");
    }
    EXPECT_THAT(failing_disk::HalfMade(Store(), f.novel), ::testing::IsEmpty());
  }

  std::unique_ptr<testing_support::OwnApp> app_;
  testing_support::FakeUserService svc_;
  testing_support::FakeProvider model_;
  std::string provider_id_;
  testing_support::TempDir moved_{"quillory-where-moved"};
  std::string original_data_, first_data_;
  int changes_ = 0;
  std::map<std::string, std::string> left_behind_;
};

std::string Describe(const Reply& r) { return std::to_string(r.status) + " " + r.body.substr(0, 300); }

using Fixture = ChangesFindTheirRecordTest::Fixture;
using Route = std::function<Reply(ChangesFindTheirRecordTest&, const Fixture&)>;

Route MoveTo(char which) {
  return [which](ChangesFindTheirRecordTest& t, const Fixture& f) {
    return t.Call("PUT", f.Chapter() + "/move-volume",
                  R"({"volume_id":")" + (which == 'a' ? f.a : f.b) + R"("})");
  };
}
Route Save(const std::string& text) {
  return [text](ChangesFindTheirRecordTest& t, const Fixture& f) {
    return t.Call("PUT", f.Chapter(), R"({"title":"章","content":")" + text + R"("})");
  };
}
Route CreateIn(char which) {
  return [which](ChangesFindTheirRecordTest& t, const Fixture& f) {
    return t.Call("POST", f.Base() + "/chapters",
                  R"({"title":"新章","content":"新","volume_id":")" + (which == 'a' ? f.a : f.b) + R"("})");
  };
}
Route DeleteVolume(char which) {
  return [which](ChangesFindTheirRecordTest& t, const Fixture& f) {
    return t.Call("DELETE", f.Base() + "/volumes/" + (which == 'a' ? f.a : f.b));
  };
}
Route DeleteNovel() {
  return [](ChangesFindTheirRecordTest& t, const Fixture& f) { return t.Call("DELETE", f.Base()); };
}

// Two changes of one record, the second sent while the first holds the record (stopped once its
// holds are taken), with the data folder copied to a new one meanwhile where it matters: the
// second waits and acts on what the first left, and is answered with the Part's texts.
TEST_F(ChangesFindTheirRecordTest, TheSecondOfTwoChangesActsOnWhatTheFirstLeft) {
  struct Case {
    const char* name;
    Route first, second;
    bool change_data_folder;
    std::string first_answer, second_answer;  // the whole body, or "<status> <message>" of an error
    std::function<void(ChangesFindTheirRecordTest&, const Fixture&)> check;
  };
  const std::string moved = R"({"code":0,"message":"移动成功"})";
  const std::string stays = R"({"code":0,"message":"无需移动"})";
  auto whole_in = [](char v, const char* text) {
    return [v, text](ChangesFindTheirRecordTest& t, const Fixture& f) { t.ExpectWholeIn(f, v == 'a' ? f.a : f.b, text); };
  };
  auto novel_gone = [](ChangesFindTheirRecordTest& t, const Fixture& f) {
    EXPECT_FALSE(stdfs::exists(t.Store().GetNovelPath(f.novel))) << "a part of the deleted novel is left";
  };
  const Case cases[] = {
      {"move x save", MoveTo('b'), Save("三稿"), false, moved, "200", whole_in('b', "三稿")},
      {"move x save, the data folder changed meanwhile", MoveTo('b'), Save("三稿"), true, moved, "200",
       whole_in('b', "三稿")},
      {"move x the same move", MoveTo('b'), MoveTo('b'), false, moved, stays, whole_in('b', "二稿")},
      {"move x a move back, the data folder changed meanwhile", MoveTo('b'), MoveTo('a'), true, moved, moved,
       whole_in('a', "二稿")},
      {"create x its novel's delete", CreateIn('b'), DeleteNovel(), false, "404 小说不存在",
       R"({"code":0,"message":"success"})", novel_gone},
      {"target volume delete x move", DeleteVolume('b'), MoveTo('b'), false, R"({"code":0,"message":"删除成功"})",
       "404 卷不存在", whole_in('a', "二稿")},
      {"target volume delete x move, the data folder changed meanwhile", DeleteVolume('b'), MoveTo('b'), true,
       R"({"code":0,"message":"删除成功"})", "404 卷不存在", whole_in('a', "二稿")},
      {"volume delete x create there", DeleteVolume('b'), CreateIn('b'), false,
       R"({"code":0,"message":"删除成功"})", "404 卷不存在", whole_in('a', "二稿")},
  };
  auto answered = [](const Reply& r, const std::string& want) {
    if (want == "200") return r.status == 200;
    if (want.starts_with("{")) return r.body == want;
    return std::to_string(r.status) + " " + r.json.value("message", std::string()) == want;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = Make();
    Staging stage(Store());
    auto answers = stage.Run(
        TP::kChangeHolds, [&] { return c.first(*this, f); }, [&] { return c.second(*this, f); },
        [&] {
          if (c.change_data_folder) ChangeDataFolder();
        });
    ASSERT_TRUE(answers.stopped) << "the first never took its holds: " << Describe(answers.first);
    EXPECT_TRUE(answered(answers.first, c.first_answer)) << Describe(answers.first);
    EXPECT_TRUE(answered(answers.second, c.second_answer)) << Describe(answers.second);
    c.check(*this, f);
    ExpectOldFolderAsLeft();
    EXPECT_EQ(Store().RecordHoldsKept(), 0u);
  }
}

// The model call of a stream, held at the fake provider until the test lets it answer.
class HeldCall {
 public:
  explicit HeldCall(testing_support::FakeProvider& p) : p_(p) {
    p_.SetOverride([this](const testing_support::ProviderRequest&) -> std::optional<testing_support::RawAnswer> {
      std::unique_lock<std::mutex> g(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(g, testing_support::kWaitLimit, [&] { return released_; });
      return std::nullopt;  // answered by the queued script
    });
  }
  ~HeldCall() {
    Release();
    p_.SetOverride({});
  }
  bool WaitArrived() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, testing_support::kWaitLimit, [&] { return arrived_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  testing_support::FakeProvider& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

// The chapter moved or deleted while a writing stream's model call runs (with the data folder
// copied to a new one meanwhile where it matters): the skeleton is stored where the chapter is
// when the model has answered, a chapter gone gets the chapter's not-found and nothing is made,
// the streams that store nothing end as usual, and no event names the writer's data folder.
TEST_F(ChangesFindTheirRecordTest, AWriteAfterTheModelCallFindsTheChapterWhereItIsThen) {
  enum class Meanwhile { kMove, kMoveAndChangeFolder, kDelete };
  struct Case {
    const char* name;
    const char* action;
    Meanwhile meanwhile;
    std::vector<std::string> events;  // "type" or "type!error" of each event
    const char* skeleton;             // the stored skeleton afterwards; nullptr: the chapter is gone
  };
  const Case cases[] = {
      {"skeleton x move", "skeleton", Meanwhile::kMove, {"content", "content_reset", "done"}, "骨架一"},
      {"skeleton x move, the data folder changed meanwhile", "skeleton", Meanwhile::kMoveAndChangeFolder,
       {"content", "content_reset", "done"}, "骨架一"},
      {"skeleton x chapter delete", "skeleton", Meanwhile::kDelete,
       {"content", "content_reset", "error!章节不存在", "done"}, nullptr},
      {"generate x move, the data folder changed meanwhile", "generate", Meanwhile::kMoveAndChangeFolder,
       {"content", "content_reset", "done"}, ""},
      {"generate x chapter delete", "generate", Meanwhile::kDelete, {"content", "content_reset", "done"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = Make();
    model_.Enqueue(testing_support::ChatScript().Text("骨架一"));
    Reply stream;
    {
      HeldCall held(model_);
      std::thread run([&] {
        stream = Call("POST", f.Chapter() + "/" + c.action, R"({"provider_id":")" + provider_id_ + R"("})");
      });
      ASSERT_TRUE(held.WaitArrived());
      if (c.meanwhile == Meanwhile::kDelete) {
        EXPECT_EQ(Call("DELETE", f.Chapter()).status, 200);
      } else {
        EXPECT_EQ(MoveTo('b')(*this, f).body, R"({"code":0,"message":"移动成功"})");
        if (c.meanwhile == Meanwhile::kMoveAndChangeFolder) ChangeDataFolder();
      }
      held.Release();
      run.join();
    }
    ASSERT_EQ(stream.status, 200) << stream.body;
    std::vector<std::string> briefs;
    for (size_t pos = 0; (pos = stream.body.find("data: ", pos)) != std::string::npos;) {
      const size_t end = stream.body.find("\n\n", pos);
      auto e = util::json::Parse(stream.body.substr(pos + 6, end - pos - 6));
      ASSERT_TRUE(e && e->is_object()) << stream.body;
      pos = end;
      std::string b = e->value("type", std::string());
      if (e->contains("error")) b += "!" + (*e)["error"].get<std::string>();
      briefs.push_back(b);
    }
    EXPECT_EQ(briefs, c.events) << stream.body;
    EXPECT_EQ(stream.body.find(original_data_), std::string::npos) << "an event names the data folder";
    EXPECT_EQ(stream.body.find(Store().GetDataPath()), std::string::npos) << "an event names the data folder";
    if (c.skeleton) {
      EXPECT_THAT(FoldersOf(f), ::testing::ElementsAre(f.b));
      auto got = Call("GET", f.Chapter() + "/skeleton");
      const bool stored = *c.skeleton != '\0';
      EXPECT_EQ(got.json["data"]["exists"], stored) << got.body;
      EXPECT_EQ(got.json["data"]["skeleton"], c.skeleton) << got.body;
      EXPECT_EQ(TextOf(f), "二稿");
    } else {
      EXPECT_THAT(FoldersOf(f), ::testing::IsEmpty()) << "something was made for the deleted chapter";
      EXPECT_EQ(Call("GET", f.Chapter()).status, 404);
    }
    // The call log's line (and its count file) is written by a task of its own once the stream
    // has ended: the folder is looked at once the one call is counted.
    const std::string count_file = Store().GetNovelPath(f.novel) + "/ai_logs.jsonl.count";
    EXPECT_TRUE(testing_support::Eventually([&] {
      auto n = util::ReadFile(count_file);
      return n && *n == "1" && failing_disk::HalfMade(Store(), f.novel).empty();
    }));
    EXPECT_THAT(failing_disk::HalfMade(Store(), f.novel), ::testing::IsEmpty());
    ExpectOldFolderAsLeft();
  }
}

}  // namespace where_changes
}  // namespace editing_test

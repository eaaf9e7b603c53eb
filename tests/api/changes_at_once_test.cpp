// Changes of one novel's records that run at once: each pair of routes that touch the same record
// is ordered, a read answers the state before or after a change, no answer is a server error for a
// live novel, and no chapter is left with a folder in two volumes, a folder without its order
// entry or a temporary file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "editing_fixture.h"
#include "failing_disk.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/store.h"
#include "support/file_calls.h"
#include "support/wait.h"
#include "util/fileio.h"

namespace editing_test {
namespace {

namespace stdfs = std::filesystem;
using filestore::FileStore;
using testing_support::FileCall;
using testing_support::FileCallRecorder;
using testing_support::FileOp;
using testing_support::HttpClient;

// What a novel's folder shows that its records do not explain: what failing_disk::HalfMade finds,
// chapter folders in more than one volume, and chapters that no volume's order names once.
std::vector<std::string> LeftOver(FileStore& fs, const std::string& novel) {
  std::vector<std::string> odd = failing_disk::HalfMade(fs, novel);
  std::map<std::string, int> folders, ordered;
  std::error_code ec;
  for (const auto& v : stdfs::directory_iterator(fs.GetNovelPath(novel) + "/volumes", ec)) {
    auto vol = filestore::GetVolume(fs, novel, v.path().filename());
    if (vol) {
      for (const auto& id : vol->chapter_orders) ++ordered[id];
    }
    for (const auto& c : stdfs::directory_iterator(v.path() / "chapters", ec)) ++folders[c.path().filename()];
  }
  for (const auto& [id, n] : folders) {
    if (n > 1) odd.push_back("chapter " + id + " has a folder in " + std::to_string(n) + " volumes");
    if (ordered[id] != 1)
      odd.push_back("chapter " + id + " is in the orders " + std::to_string(ordered[id]) + " times");
  }
  return odd;
}

// Where the first route of a pair stops: a point of the store's writes, or right after a rename
// that the predicate takes.
struct Stop {
  std::optional<FileStore::TestPoint> point;
  std::function<bool(const FileCall&)> rename;
  std::function<bool(const FileCall&)> mkdir;
};

// Runs the first route until it stops, then the second; the first goes on once the second waits
// for it (a record hold or the novel's mutex) or is answered. Every wait is bounded, so a route
// that never stops or never lets the other through fails the test instead of hanging it.
class PairRunner {
 public:
  explicit PairRunner(FileStore& fs) : fs_(fs) {
    fs_.SetTestHook([this](FileStore::TestPoint p) {
      if (p == FileStore::TestPoint::kHoldWaits) return Waited();
      if (stop_.point && *stop_.point == p) StopHere();
    });
  }
  ~PairRunner() { fs_.SetTestHook(nullptr); }

  struct Answers {
    Reply first, second;
    bool stopped = false;  // the first reached its stop
    bool waited = false;   // the second waited for the first
  };

  // `between` runs once the first has stopped, before the second starts, with the recorder of
  // the run's file calls.
  Answers Run(const Stop& stop, const std::function<Reply()>& first, const std::function<Reply()>& second,
              const std::function<void(FileCallRecorder&)>& between = {}) {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = stop;
      stopped_ = released_ = first_done_ = waited_ = false;
      armed_ = true;
    }
    FileCallRecorder rec;
    if (stop.rename) {
      rec.AfterRename([&](const FileCall& call) {
        if (stop.rename(call)) StopHere();
      });
    }
    if (stop.mkdir) {
      rec.AfterMkdir([&](const FileCall& call) {
        if (stop.mkdir(call)) StopHere();
      });
    }
    Answers out;
    std::thread one([&] {
      out.first = first();
      std::lock_guard<std::mutex> g(mu_);
      first_done_ = true;
      cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_for(g, testing_support::kWaitLimit, [&] { return stopped_ || first_done_; });
      out.stopped = stopped_;
    }
    if (out.stopped) {
      if (between) between(rec);
      out.second = second();
    }
    Release();
    one.join();
    std::lock_guard<std::mutex> g(mu_);
    out.waited = waited_;
    armed_ = false;
    stop_ = {};
    return out;
  }

 private:
  void StopHere() {
    std::unique_lock<std::mutex> g(mu_);
    if (!armed_ || stopped_) return;  // only the first route's first arrival stops
    stopped_ = true;
    cv_.notify_all();
    cv_.wait_for(g, testing_support::kWaitLimit, [&] { return released_; });
  }
  void Waited() {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopped_ || released_) return;
    waited_ = true;
    released_ = true;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  FileStore& fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  Stop stop_;
  bool armed_ = false, stopped_ = false, released_ = false, first_done_ = false, waited_ = false;
};

class ChangesAtOnceTest : public ::testing::Test {
 public:  // the case tables call the helpers
  void SetUp() override {
    app_ = std::make_unique<testing_support::OwnApp>();
    // No model is reachable here: saves file no asset task.
    ASSERT_TRUE(Store().UpdateConfig([](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = false;
      return {};
    }));
  }
  void TearDown() override {
    const std::string data = Store().GetDataPath();
    app_.reset();
    (void)util::RemoveTree(data);
  }

  FileStore& Store() { return app_->App().Store(); }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = HttpClient(app_->BaseURL()).Request(method, path, body, {{"Content-Type", "application/json"}});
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

  // A novel with volumes A and B, a chapter in A with two texts saved (so it has a snapshot) and
  // a character.
  struct Fixture {
    std::string novel, a, b, chapter, snapshot, asset;
    std::string Base() const { return "/api/novels/" + novel; }
    std::string Chapter() const { return Base() + "/chapters/" + chapter; }
  };
  Fixture Make() {
    Fixture f;
    f.novel = Made(Call("POST", "/api/novels", R"({"title":"并行"})"));
    f.a = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷一"})"));
    f.b = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷二"})"));
    f.chapter = Made(Call("POST", f.Base() + "/chapters",
                          R"({"title":"章","content":"初稿","volume_id":")" + f.a + R"("})"));
    EXPECT_EQ(Call("PUT", f.Chapter(), R"({"title":"章","content":"二稿"})").status, 200);
    auto snaps = Call("GET", f.Chapter() + "/snapshots");
    EXPECT_EQ(snaps.status, 200) << snaps.body;
    if (snaps.json["data"].is_array() && !snaps.json["data"].empty())
      f.snapshot = snaps.json["data"][0]["id"];
    f.asset = Made(Call("POST", f.Base() + "/assets", R"({"type":"item","name":"剑"})"));
    return f;
  }

  // The chapter's folders and its text as stored ("" when it has none).
  std::vector<std::string> FoldersOf(const Fixture& f) {
    std::vector<std::string> out;
    for (const auto& v : {f.a, f.b}) {
      if (stdfs::exists(Store().GetNovelPath(f.novel) + "/volumes/" + v + "/chapters/" + f.chapter))
        out.push_back(v);
    }
    return out;
  }
  std::string TextOf(const Fixture& f) {
    auto ch = filestore::GetChapter(Store(), f.novel, f.chapter);
    return ch ? ch->content : "";
  }

  std::unique_ptr<testing_support::OwnApp> app_;
};

// The answers' statuses and messages, for the failure texts.
std::string Describe(const Reply& r) { return std::to_string(r.status) + " " + r.body.substr(0, 200); }

bool RenameOf(const FileCall& c, const std::string& from_end, const std::string& to_end = "") {
  return c.path.ends_with(from_end) && c.to.ends_with(to_end);
}

// The routes the tables below run, and where they stop them.
using Fixture = ChangesAtOnceTest::Fixture;
Reply MoveToB(ChangesAtOnceTest& t, const Fixture& f) {
  return t.Call("PUT", f.Chapter() + "/move-volume", R"({"volume_id":")" + f.b + R"("})");
}
Reply DeleteChapter(ChangesAtOnceTest& t, const Fixture& f) { return t.Call("DELETE", f.Chapter()); }
Reply Restore(ChangesAtOnceTest& t, const Fixture& f) {
  return t.Call("POST", f.Chapter() + "/snapshots/" + f.snapshot + "/restore");
}
Reply DeleteVolumeA(ChangesAtOnceTest& t, const Fixture& f) {
  return t.Call("DELETE", f.Base() + "/volumes/" + f.a);
}
Reply CreateInB(ChangesAtOnceTest& t, const Fixture& f) {
  return t.Call("POST", f.Base() + "/chapters",
                R"({"title":"新章","content":"新","volume_id":")" + f.b + R"("})");
}
Reply Retype(ChangesAtOnceTest& t, const Fixture& f) {
  return t.Call("PUT", f.Base() + "/assets/" + f.asset, R"({"type":"character","name":"剑"})");
}
// At the rename of the chapter's new content.md, of its folder into volume b, of the asset into its
// new type folder.
Stop AtContentRename(const Fixture& f) {
  return Stop{std::nullopt,
              [c = f.chapter](const FileCall& call) { return RenameOf(call, "", "/" + c + "/content.md"); },
              {}};
}
Stop AtMoveRename(const Fixture& f) {
  return Stop{std::nullopt,
              [f](const FileCall& call) {
                return RenameOf(call, "/" + f.a + "/chapters/" + f.chapter,
                                "/" + f.b + "/chapters/" + f.chapter);
              },
              {}};
}
Stop AtRetypeRename(const Fixture& f) {
  return Stop{std::nullopt,
              [f](const FileCall& call) { return call.to.ends_with("/characters/" + f.asset + ".md"); },
              {}};
}

// Two changes of one record, the first stopped where it has begun (its files written, or its
// records held) while the second runs: the second waits for it, both are answered as they would be
// one after the other, and the chapter is left whole (one folder, one order entry, no temporary
// file) and can still be moved.
TEST_F(ChangesAtOnceTest, TwoChangesOfOneRecordRunOneAfterTheOther) {
  using TP = FileStore::TestPoint;
  struct Case {
    const char* name;
    Stop stop;
    std::function<Reply(ChangesAtOnceTest&, const Fixture&)> first, second;
    long first_status, second_status;
    // The state after both; `gone` when the chapter must be gone.
    std::function<void(ChangesAtOnceTest&, const Fixture&)> check;
  };
  auto save = [](const std::string& text) {
    return [text](ChangesAtOnceTest& t, const Fixture& f) {
      return t.Call("PUT", f.Chapter(), R"({"title":"章","content":")" + text + R"("})");
    };
  };
  auto move_to_b = MoveToB, delete_chapter = DeleteChapter, restore = Restore, delete_a = DeleteVolumeA;
  auto delete_b = [](ChangesAtOnceTest& t, const Fixture& f) {
    return t.Call("DELETE", f.Base() + "/volumes/" + f.b);
  };
  auto create_in_b = CreateInB;
  auto delete_novel = [](ChangesAtOnceTest& t, const Fixture& f) { return t.Call("DELETE", f.Base()); };
  auto retype = Retype;
  auto rename_asset = [](ChangesAtOnceTest& t, const Fixture& f) {
    return t.Call("PUT", f.Base() + "/assets/" + f.asset, R"({"type":"character","name":"宝剑"})");
  };
  auto in = [](const char* where, const char* text) {
    return [where, text](ChangesAtOnceTest& t, const Fixture& f) {
      EXPECT_THAT(t.FoldersOf(f), ::testing::ElementsAre(std::string(where) == "a" ? f.a : f.b));
      EXPECT_EQ(t.TextOf(f), text);
    };
  };
  auto gone = [](ChangesAtOnceTest& t, const Fixture& f) {
    EXPECT_THAT(t.FoldersOf(f), ::testing::IsEmpty());
    EXPECT_FALSE(filestore::GetChapter(t.Store(), f.novel, f.chapter));
  };
  const Stop prepared{TP::kSavePrepared, {}, {}}, renamed{TP::kSaveRenamed, {}, {}},
      holds{TP::kChangeHolds, {}, {}};
  const Case cases[] = {
      {"save x move", prepared, save("三稿"), move_to_b, 200, 200, in("b", "三稿")},
      {"save renamed x move", renamed, save("三稿"), move_to_b, 200, 200, in("b", "三稿")},
      {"move x save", holds, move_to_b, save("三稿"), 200, 200, in("b", "三稿")},
      {"save x chapter delete", prepared, save("三稿"), delete_chapter, 200, 200, gone},
      {"save renamed x chapter delete", renamed, save("三稿"), delete_chapter, 200, 200, gone},
      {"chapter delete x save", holds, delete_chapter, save("三稿"), 200, 404, gone},
      {"save x snapshot restore", prepared, save("三稿"), restore, 200, 200, in("a", "初稿")},
      {"snapshot restore x save", prepared, restore, save("三稿"), 200, 200, in("a", "三稿")},
      {"save x its volume's delete", prepared, save("三稿"), delete_a, 200, 200, gone},
      {"save renamed x novel delete", renamed, save("三稿"), delete_novel, 200, 200, {}},
      {"novel delete x save", holds, delete_novel, save("三稿"), 200, 404, {}},
      {"move x target volume delete", holds, move_to_b, delete_b, 200, 200, gone},
      {"target volume delete x move", holds, delete_b, move_to_b, 200, 404, in("a", "二稿")},
      {"chapter create x volume delete", holds, create_in_b, delete_b, 200, 200, in("a", "二稿")},
      {"volume delete x chapter create", holds, delete_b, create_in_b, 200, 404, in("a", "二稿")},
      {"asset type change x asset edit",
       {std::nullopt,
        [](const FileCall& c) { return c.to.find("/assets/characters/") != std::string::npos; },
        {}},
       retype,
       rename_asset,
       200,
       200,
       [](ChangesAtOnceTest& t, const Fixture& f) {
         auto a = filestore::GetAsset(t.Store(), f.novel, f.asset);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->type, "character");
         EXPECT_EQ(a->name, "宝剑");
         const std::string assets = t.Store().GetNovelPath(f.novel) + "/assets/";
         EXPECT_TRUE(stdfs::exists(assets + "characters/" + f.asset + ".md"));
         EXPECT_FALSE(stdfs::exists(assets + "items/" + f.asset + ".md"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = Make();
    PairRunner pair(Store());
    auto answers = pair.Run(
        c.stop, [&] { return c.first(*this, f); }, [&] { return c.second(*this, f); });
    ASSERT_TRUE(answers.stopped) << "the first never reached its stop: " << Describe(answers.first);
    EXPECT_TRUE(answers.waited) << "the second ran beside the first";
    EXPECT_EQ(answers.first.status, c.first_status) << Describe(answers.first);
    EXPECT_EQ(answers.second.status, c.second_status) << Describe(answers.second);
    if (c.check) c.check(*this, f);
    if (!stdfs::exists(Store().GetNovelPath(f.novel) + "/meta.md")) {
      EXPECT_FALSE(stdfs::exists(Store().GetNovelPath(f.novel))) << "a part of the deleted novel is left";
      continue;
    }
    EXPECT_THAT(LeftOver(Store(), f.novel), ::testing::IsEmpty());
    if (auto ch = filestore::GetChapter(Store(), f.novel, f.chapter)) {
      // Moves work afterwards: into a new volume and back.
      const std::string c = Made(Call("POST", f.Base() + "/volumes", R"({"title":"卷三"})"));
      for (const auto& to : {c, ch->volume_id}) {
        auto r = Call("PUT", f.Chapter() + "/move-volume", R"({"volume_id":")" + to + R"("})");
        EXPECT_EQ(r.status, 200) << r.body;
      }
      EXPECT_THAT(LeftOver(Store(), f.novel), ::testing::IsEmpty());
    }
  }
}

// Every listing and lookup of a live novel, run while a change of the novel is stopped half way
// (right after the rename that commits it, or with its folder made and its file not yet there):
// each answers 200, with the state before or after the change, and the change is answered as
// alone.
TEST_F(ChangesAtOnceTest, ReadsDuringAChangeAnswerTheStateBeforeOrAfterIt) {
  struct Write {
    const char* name;
    std::function<Stop(const Fixture&)> stop;
    std::function<Reply(ChangesAtOnceTest&, const Fixture&)> send;
    bool removes_chapter = false;
  };
  const Write writes[] = {
      {"save", AtContentRename,
       [](ChangesAtOnceTest& t, const Fixture& f) {
         return t.Call("PUT", f.Chapter(), R"({"title":"章","content":"三稿"})");
       }},
      {"snapshot restore", AtContentRename, Restore},
      {"move", AtMoveRename, MoveToB},
      {"chapter delete",
       [](const Fixture& f) {
         return Stop{std::nullopt,
                     [f](const FileCall& call) { return RenameOf(call, "/chapters/" + f.chapter); },
                     {}};
       },
       DeleteChapter, true},
      {"volume delete",
       [](const Fixture& f) {
         return Stop{
             std::nullopt, [f](const FileCall& call) { return RenameOf(call, "/volumes/" + f.a); }, {}};
       },
       DeleteVolumeA, true},
      {"chapter create",
       [](const Fixture& f) {
         return Stop{std::nullopt, {}, [f](const FileCall& call) {
                       return call.path.find("/" + f.b + "/chapters/") != std::string::npos;
                     }};
       },
       CreateInB},
      {"asset type change", AtRetypeRename, Retype},
  };
  struct Read {
    const char* name;
    std::function<std::string(const Fixture&)> path;
    bool of_the_chapter = false;  // not found once the chapter is gone
  };
  const Read reads[] = {
      {"volume listing", [](const Fixture& f) { return f.Base() + "/volumes"; }},
      {"chapter listing", [](const Fixture& f) { return f.Base() + "/chapters"; }},
      {"chapter", [](const Fixture& f) { return f.Chapter(); }, true},
      {"snapshot listing", [](const Fixture& f) { return f.Chapter() + "/snapshots"; }, true},
      {"asset listing", [](const Fixture& f) { return f.Base() + "/assets"; }},
      {"asset", [](const Fixture& f) { return f.Base() + "/assets/" + f.asset; }},
      {"novel", [](const Fixture& f) { return f.Base(); }},
  };
  for (const auto& w : writes) {
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(w.name) + " x " + r.name);
      const Fixture f = Make();
      PairRunner pair(Store());
      auto answers = pair.Run(
          w.stop(f), [&] { return w.send(*this, f); }, [&] { return Call("GET", r.path(f)); });
      ASSERT_TRUE(answers.stopped) << "the change never reached its stop: " << Describe(answers.first);
      EXPECT_EQ(answers.first.status, 200) << Describe(answers.first);
      if (r.of_the_chapter && w.removes_chapter) {
        EXPECT_THAT(answers.second.status, ::testing::AnyOf(200L, 404L)) << Describe(answers.second);
      } else {
        EXPECT_EQ(answers.second.status, 200) << Describe(answers.second);
      }
      const Value& data = answers.second.json["data"];
      if (std::string(r.name) == "chapter" && answers.second.status == 200) {
        EXPECT_THAT(data["volume_id"].get<std::string>(), ::testing::AnyOf(f.a, f.b));
      }
      // A listing shows each record once (the chapter not at all once it is gone).
      auto times = [&](const std::string& id) {
        int n = 0;
        if (data.is_array()) {
          for (const auto& e : data) n += e.value("id", std::string()) == id;
        }
        return n;
      };
      if (std::string(r.name) == "chapter listing") {
        EXPECT_THAT(times(f.chapter), ::testing::AnyOf(1, w.removes_chapter ? 0 : 1)) << answers.second.body;
      }
      if (std::string(r.name) == "asset listing") {
        EXPECT_EQ(times(f.asset), 1) << answers.second.body;
      }
      EXPECT_THAT(LeftOver(Store(), f.novel), ::testing::IsEmpty());
    }
  }
}

// A lookup that meets the file of a chapter or an asset just as a change renames or removes it
// (here: its open fails as for a file that is not there) looks again once the change is done,
// and finds the record where the change left it.
TEST_F(ChangesAtOnceTest, ALookupThatMissesARecordBeingMovedFindsItAfterTheChange) {
  struct Case {
    const char* name;
    std::function<Stop(const Fixture&)> stop;
    std::function<Reply(ChangesAtOnceTest&, const Fixture&)> change, read;
    // The file whose next open fails, given the fixture.
    std::function<std::string(const Fixture&)> vanishing;
    std::function<void(const Fixture&, const Reply&)> check;
  };
  const Case cases[] = {
      {"a chapter moved to another volume", AtMoveRename, MoveToB,
       [](ChangesAtOnceTest& t, const Fixture& f) { return t.Call("GET", f.Chapter()); },
       [](const Fixture& f) { return "/" + f.b + "/chapters/" + f.chapter + "/content.md"; },
       [](const Fixture& f, const Reply& r) { EXPECT_EQ(r.json["data"]["volume_id"], f.b); }},
      {"an asset whose type changes", AtRetypeRename, Retype,
       [](ChangesAtOnceTest& t, const Fixture& f) { return t.Call("GET", f.Base() + "/assets/" + f.asset); },
       [](const Fixture& f) { return "/items/" + f.asset + ".md"; },
       [](const Fixture&, const Reply& r) { EXPECT_EQ(r.json["data"]["type"], "character"); }},
      {"an asset listed while its type changes", AtRetypeRename, Retype,
       [](ChangesAtOnceTest& t, const Fixture& f) { return t.Call("GET", f.Base() + "/assets"); },
       [](const Fixture& f) { return "/items/" + f.asset + ".md"; },
       [](const Fixture&, const Reply& r) {
         ASSERT_TRUE(r.json["data"].is_array()) << r.body;
         EXPECT_EQ(r.json["data"].size(), 1u) << r.body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = Make();
    PairRunner pair(Store());
    auto answers = pair.Run(
        c.stop(f), [&] { return c.change(*this, f); }, [&] { return c.read(*this, f); },
        [&](FileCallRecorder& rec) {
          rec.Fail(FileOp::kOpen, c.vanishing(f), 1, FileCallRecorder::Repeat::kOnce, ENOENT);
        });
    ASSERT_TRUE(answers.stopped);
    EXPECT_EQ(answers.first.status, 200) << Describe(answers.first);
    EXPECT_EQ(answers.second.status, 200) << Describe(answers.second);
    if (answers.second.status == 200) c.check(f, answers.second);
  }
}

struct Tally {
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> odd;  // by route and status: how many, first body
  void Note(const std::string& what, const Reply& r) {
    std::lock_guard<std::mutex> g(mu);
    auto& [n, first] = odd[what + " " + std::to_string(r.status)];
    if (n++ == 0) first = r.body.substr(0, 300);
  }
};

// A few clients change one novel at once for a bounded number of requests (no novel is deleted):
// every answer is a success, never a server error or the not-found of a record that is there, and
// afterwards the folders agree with the records and every move still works.
TEST_F(ChangesAtOnceTest, AMixedLoadOnALiveNovelAnswersNoServerErrorAndLeavesNothingBehind) {
  const Fixture f = Make();
  const std::string base = f.Base();
  std::vector<std::string> chapters = {f.chapter};
  for (int i = 0; i < 3; ++i) {
    chapters.push_back(Made(
        Call("POST", base + "/chapters", R"({"title":"章","content":"正文","volume_id":")" + f.a + R"("})")));
  }
  Tally tally;
  auto ok = [&](const std::string& what, const Reply& r) {
    if (r.status != 200) tally.Note(what, r);
  };
  constexpr int kRounds = 60;
  std::vector<std::thread> clients;
  // Saves of the fixed chapters.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("save", Call("PUT", base + "/chapters/" + chapters[i % chapters.size()],
                      R"({"title":"章","content":"第)" + std::to_string(i) + R"(稿"})"));
    }
  });
  // Moves of the fixed chapters between the two volumes.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("move", Call("PUT", base + "/chapters/" + chapters[(i / 2) % chapters.size()] + "/move-volume",
                      R"({"volume_id":")" + std::string(i % 2 ? f.a : f.b) + R"("})"));
    }
  });
  // Volumes made, given chapters (made there and moved in) and deleted.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      auto v = Call("POST", base + "/volumes", R"({"title":"临时卷"})");
      ok("volume create", v);
      if (v.status != 200) continue;
      const std::string vid = v.json["data"]["id"].get<std::string>();
      ok("chapter create",
         Call("POST", base + "/chapters", R"({"title":"临时","content":"文","volume_id":")" + vid + R"("})"));
      auto c =
          Call("POST", base + "/chapters", R"({"title":"搬","content":"文","volume_id":")" + f.a + R"("})");
      ok("chapter create", c);
      if (c.status == 200) {
        ok("move into",
           Call("PUT", base + "/chapters/" + c.json["data"]["id"].get<std::string>() + "/move-volume",
                R"({"volume_id":")" + vid + R"("})"));
      }
      ok("volume delete", Call("DELETE", base + "/volumes/" + vid));
    }
  });
  // Chapters made, saved and deleted.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds / 2; ++i) {
      auto c =
          Call("POST", base + "/chapters", R"({"title":"短","content":"文","volume_id":")" + f.a + R"("})");
      ok("chapter create", c);
      if (c.status != 200) continue;
      const std::string id = c.json["data"]["id"].get<std::string>();
      ok("save", Call("PUT", base + "/chapters/" + id, R"({"title":"短","content":"改"})"));
      ok("chapter delete", Call("DELETE", base + "/chapters/" + id));
    }
  });
  // The asset edited, its type changed back and forth.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("asset edit",
         Call("PUT", base + "/assets/" + f.asset,
              R"({"type":")" + std::string(i % 2 ? "item" : "character") + R"(","name":"剑"})"));
    }
  });
  // Readers of everything.
  clients.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ok("volume listing", Call("GET", base + "/volumes"));
      ok("chapter listing", Call("GET", base + "/chapters"));
      ok("chapter", Call("GET", base + "/chapters/" + chapters[i % chapters.size()]));
      ok("asset listing", Call("GET", base + "/assets"));
      ok("asset", Call("GET", base + "/assets/" + f.asset));
    }
  });
  for (auto& t : clients) t.join();
  for (const auto& [what, seen] : tally.odd)
    ADD_FAILURE() << what << " x" << seen.first << ": " << seen.second;
  EXPECT_THAT(LeftOver(Store(), f.novel), ::testing::IsEmpty());
  for (const auto& ch : chapters) {
    for (const auto& to : {f.b, f.a}) {
      auto r = Call("PUT", base + "/chapters/" + ch + "/move-volume", R"({"volume_id":")" + to + R"("})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_THAT(LeftOver(Store(), f.novel), ::testing::IsEmpty());
  EXPECT_EQ(Store().RecordHoldsKept(), 0u) << "the holds of records that nobody holds are kept";
}

}  // namespace
}  // namespace editing_test

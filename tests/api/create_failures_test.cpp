// The create routes on a failing disk: each file call of a route fails in turn, with EIO and with
// ENOSPC, and the route's answer tells the truth about what is listed, now and after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/app.h"
#include "failing_disk.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/totals.h"
#include "filestore/volumes.h"
#include "support/file_calls.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "util/fileio.h"
#include "util/json.h"

namespace {

using failing_disk::Call;
using failing_disk::Tree;
using testing_support::FileCallRecorder;
using testing_support::FileOp;
using testing_support::HttpResponse;
using util::json::Value;

// A novel with a volume of two chapters and a scene (or without the volume and its chapters).
struct Fixture {
  std::string novel, volume, a, b, scene;
  std::map<std::string, std::string> names;  // id -> name, for the keys of file calls
};

Fixture MakeFixture(filestore::FileStore& fs, bool with_volume) {
  Fixture f;
  filestore::Novel n;
  n.title = "旧书";
  EXPECT_TRUE(filestore::CreateNovel(fs, n));
  f.novel = n.id;
  if (with_volume) {
    filestore::Volume v;
    v.novel_id = n.id;
    v.title = "卷一";
    EXPECT_TRUE(filestore::CreateVolume(fs, v));
    f.volume = v.id;
    for (auto [title, id] : {std::pair{"甲", &f.a}, std::pair{"乙", &f.b}}) {
      filestore::Chapter c;
      c.novel_id = n.id;
      c.volume_id = v.id;
      c.title = title;
      c.content = std::string(title) + "的正文";
      EXPECT_TRUE(filestore::CreateChapter(fs, c, ""));
      *id = c.id;
    }
    EXPECT_TRUE(filestore::RefreshNovelStats(fs, n.id));
  }
  filestore::Scene s;
  s.novel_id = n.id;
  s.title = "场景";
  s.content = "场景的正文";
  EXPECT_TRUE(filestore::WithNovelThere(fs, n.id, [&] { return filestore::CreateScene(fs, s); }));
  f.scene = s.id;
  f.names = {{f.novel, "novel"}, {f.volume, "volume"}, {f.a, "a"}, {f.b, "b"}, {f.scene, "scene"}};
  f.names.erase("");
  return f;
}

struct Route {
  const char* name;
  bool novel_route;  // makes a novel (the novels folder is what it changes)
  bool with_volume;
  std::function<HttpResponse(const testing_support::HttpClient&, const Fixture&)> send;
  // On success: what is listed in the store once the answer's record is made.
  std::function<void(filestore::FileStore&, const Fixture&, const Value& data,
                     const std::vector<std::string>& listed_before)>
      made;
};

std::string Body(const Value& v) { return v.dump(); }

HttpResponse Post(const testing_support::HttpClient& c, const std::string& path, const Value& body) {
  return c.Post(path, Body(body), {{"Content-Type", "application/json"}});
}

// The chapters listed: those before, with the new one at `at` (-1: the end).
void ExpectChapterAt(filestore::FileStore& fs, const Fixture& f, const Value& data,
                     const std::vector<std::string>& before, int at, const std::string& title) {
  std::vector<std::string> want = before;
  const std::string line = data["id"].get<std::string>() + " " + title;
  want.insert(at < 0 ? want.end() : want.begin() + at, line);
  EXPECT_EQ(failing_disk::Listed(fs, f.novel), want);
}

std::vector<Route> Routes() {
  return {
      {"novel create", true, false,
       [](const auto& c, const Fixture&) { return Post(c, "/api/novels", {{"title", "新书"}}); },
       [](filestore::FileStore& fs, const Fixture&, const Value& data, const std::vector<std::string>&) {
         const std::string id = data["id"].get<std::string>();
         auto n = filestore::GetNovel(fs, id);
         ASSERT_TRUE(n) << n.error().message;
         EXPECT_EQ(n->title, "新书");
         EXPECT_TRUE(failing_disk::stdfs::is_directory(fs.GetNovelPath(id) + "/volumes"));
         EXPECT_TRUE(failing_disk::stdfs::is_directory(fs.GetNovelPath(id) + "/assets"));
       }},
      {"volume create", false, true,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/volumes", {{"title", "卷二"}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         auto vols = filestore::ListVolumes(fs, f.novel);
         ASSERT_TRUE(vols);
         ASSERT_EQ(vols->size(), 2u);
         EXPECT_EQ(vols->back().id, data["id"].get<std::string>());
         EXPECT_EQ(vols->back().title, "卷二");
         EXPECT_EQ(failing_disk::Listed(fs, f.novel), before);
       }},
      {"chapter create at the end", false, true,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/chapters",
                     {{"title", "丙"}, {"content", "丙的正文"}, {"volume_id", f.volume}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         ExpectChapterAt(fs, f, data, before, -1, "丙");
       }},
      {"chapter create after the first", false, true,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/chapters",
                     {{"title", "丙"}, {"volume_id", f.volume}, {"insert_after_chapter_id", f.a}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         ExpectChapterAt(fs, f, data, before, 1, "丙");
       }},
      {"chapter create in a novel without volumes", false, false,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/chapters", {{"title", "丙"}, {"content", "丙的正文"}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         ExpectChapterAt(fs, f, data, before, -1, "丙");
         auto vols = filestore::ListVolumes(fs, f.novel);
         ASSERT_TRUE(vols);
         ASSERT_EQ(vols->size(), 1u);
         EXPECT_EQ(vols->front().title, "第一卷");
       }},
      {"scene assembly into a new chapter", false, true,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/scenes/assemble", {{"scene_ids", Value::array({f.scene})}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         ExpectChapterAt(fs, f, data, before, -1, "场景组装章节");
         auto ch = filestore::GetChapter(fs, f.novel, data["id"].get<std::string>());
         ASSERT_TRUE(ch);
         // A scene that cannot be read is passed over: it adds no text.
         EXPECT_THAT(ch->content, ::testing::AnyOf("场景的正文", ""));
       }},
      {"scene assembly in a novel without volumes", false, false,
       [](const auto& c, const Fixture& f) {
         return Post(c, "/api/novels/" + f.novel + "/scenes/assemble", {{"scene_ids", Value::array({f.scene})}});
       },
       [](filestore::FileStore& fs, const Fixture& f, const Value& data, const std::vector<std::string>& before) {
         ExpectChapterAt(fs, f, data, before, -1, "场景组装章节");
       }},
  };
}

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

// Each route is a test of its own, so that a run of the suite takes them side by side.
class CreateFailuresTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override { app_ = std::make_unique<testing_support::OwnApp>(); }
  void TearDown() override {
    const std::string data = app_->App().Store().GetDataPath();
    app_.reset();
    (void)util::RemoveTree(data);
  }
  testing_support::DiskSyncsSkipped no_waits_for_the_disk_;
  std::unique_ptr<testing_support::OwnApp> app_;
};

// Runs the route once on a fresh fixture (with `fail` set on the recorder) and checks it, live and
// after a restart (the application goes, a store opens its folder; `own` is then a fresh
// application). Gives the route's file calls below the data folder (for the run without a failure).
std::vector<Call> RunAndCheck(std::unique_ptr<testing_support::OwnApp>& own, const Route& route,
                              const std::function<void(FileCallRecorder&, const Fixture&)>& fail,
                              size_t* failures) {
  testing_support::OwnApp& app = *own;
  filestore::FileStore& fs = app.App().Store();
  const std::string data_dir = FileCallRecorder::Canonical(fs.GetDataPath());
  Fixture f = MakeFixture(fs, route.with_volume);
  const std::string scope = route.novel_route ? fs.GetNovelsPath() : fs.GetNovelPath(f.novel);
  const Tree before = failing_disk::Snapshot(scope);
  const std::vector<std::string> listed_before = failing_disk::Listed(fs, f.novel);
  std::vector<std::string> chapter_files;  // the earlier chapters' files, which no create changes
  for (const auto& [k, v] : before) {
    if (k.ends_with("content.md")) chapter_files.push_back(k);
  }
  HttpResponse r;
  std::vector<Call> calls;
  {
    FileCallRecorder rec;
    rec.TrackAttempts();
    fail(rec, f);
    r = route.send(testing_support::HttpClient(app.BaseURL()), f);
    if (failures) *failures = rec.Failures();
    std::map<std::pair<FileOp, std::string>, int> seen;
    for (const auto& a : rec.Attempts(data_dir)) {
      Call c{a.op, failing_disk::KeyOf(a.path, data_dir, f.names)};
      c.nth = ++seen[{c.op, c.key}];
      calls.push_back(std::move(c));
    }
  }
  const Value answer = Value::parse(r.body, nullptr, false);
  auto check = [&](filestore::FileStore& store, const char* when) {
    SCOPED_TRACE(when);
    const Tree after = failing_disk::Snapshot(scope);
    if (r.status != 200) {
      // Absent: the folder is as it was, byte for byte, and so is the listing.
      EXPECT_THAT(failing_disk::Differences(before, after), ::testing::IsEmpty()) << r.body;
      EXPECT_EQ(failing_disk::Listed(store, f.novel), listed_before);
      return;
    }
    ASSERT_EQ(answer["code"], 0) << r.body;
    route.made(store, f, answer["data"], listed_before);
    const std::string made_id = answer["data"]["id"].get<std::string>();
    EXPECT_THAT(failing_disk::HalfMade(store, route.novel_route ? made_id : f.novel), ::testing::IsEmpty());
    for (const auto& file : chapter_files) EXPECT_EQ(after.at(file), before.at(file)) << file;
    if (route.novel_route) {
      // The other novels are as they were.
      Tree others = after;
      std::erase_if(others, [&](const auto& e) { return e.first.starts_with(made_id); });
      EXPECT_THAT(failing_disk::Differences(before, others), ::testing::IsEmpty());
    }
  };
  check(fs, "after the answer");
  own.reset();  // the folder has one store at a time
  {
    auto reopened = filestore::FileStore::Open(data_dir);
    EXPECT_TRUE(reopened) << reopened.error().message;
    if (reopened) check(**reopened, "after a restart");
  }
  (void)util::RemoveTree(data_dir);
  own = std::make_unique<testing_support::OwnApp>();
  return calls;
}

TEST_P(CreateFailuresTest, EachFailingFileCallLeavesTheCreateWholeOrAbsentAsAnswered) {
  const Route& route = GetParam();
  SCOPED_TRACE(route.name);
  const std::vector<Call> calls = RunAndCheck(app_, route, [](FileCallRecorder&, const Fixture&) {}, nullptr);
  ASSERT_FALSE(calls.empty());
  for (const Call& call : calls) {
    if (call.op == FileOp::kUnlink || call.op == FileOp::kRmdir) continue;
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(testing_support::FileOpName(call.op)) + " #" + std::to_string(call.nth) + " of " +
                   call.key + (err == EIO ? " (EIO)" : " (ENOSPC)"));
      size_t failures = 0;
      RunAndCheck(
          app_, route,
          [&](FileCallRecorder& rec, const Fixture& f) {
            const std::string data_dir = FileCallRecorder::Canonical(app_->App().Store().GetDataPath());
            rec.Fail(call.op,
                     testing_support::PathMatch([key = call.key, data_dir, names = f.names](const std::string& p) {
                       return failing_disk::KeyOf(p, data_dir, names) == key;
                     }),
                     call.nth, FileCallRecorder::Repeat::kOnce, err);
          },
          &failures);
      EXPECT_EQ(failures, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, CreateFailuresTest, ::testing::ValuesIn(Routes()),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace

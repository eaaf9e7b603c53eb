// The settings routes over HTTP against the application in the test process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/http_client.h"
#include "filestore/datapath.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/stats.h"
#include "filestore/store.h"
#include "support/app_call.h"
#include "support/capture.h"
#include "support/test_app.h"
#include "util/fileio.h"
#include "util/json.h"

namespace {

namespace fsys = std::filesystem;

// Each test works on the application of the whole test process, so a folder or a setting changed
// through a route would still be in force for the next test. SetUp notes what the tests may change
// and TearDown puts it back.
class SettingsRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = &testing_support::StartTestApp();
    fs_ = app_->store;
    // The asset switch is kept apart from gen_ because it is a field of AppConfig itself and not
    // of GenerationConfig, although the generation-config route reads and writes both.
    gen_ = filestore::GetGenerationConfig(*fs_);
    auto_update_ = fs_->GetConfig().autoUpdateAssets;
  }
  void TearDown() override {
    // Back to the application's own folder and settings, for the tests that follow: through the
    // route, so that the sign-in session's file follows the folder back too.
    if (fs_->GetDataPath() != app_->data_dir) {
      auto back =
          Call("PUT", "/api/settings/data-path", R"({"dataPath":)" + util::json::Quote(app_->data_dir) + "}");
      ASSERT_EQ(back.status, 200) << back.body;
      ASSERT_EQ(fs_->GetDataPath(), app_->data_dir);
    }
    // The settings go back only after the folder has, so that they are written to the store at the
    // application's own folder and not to a folder made by the test.
    ASSERT_TRUE(filestore::SetGenerationConfig(*fs_, gen_));
    ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
      c.autoUpdateAssets = auto_update_;
      return {};
    }));
  }
  auth::ServiceResponse Call(const std::string& method, const std::string& path, std::string body = {}) {
    return testing_support::CallApp(*app_, method, path, std::move(body));
  }
  // An answer that is not JSON is recorded as a failure together with its text, and the caller
  // gets a null value in its place, since EXPECT does not end the test.
  static util::json::Value Body(const auth::ServiceResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(nullptr);
  }
  // The whole body as text, so that comparing with it also fixes the order of the keys and rules
  // out further ones. For the path /a/b it is {"code":0,"data":{"dataPath":"/a/b"}}.
  std::string DataPathAnswer(const std::string& p) {
    return R"({"code":0,"data":{"dataPath":)" + util::json::Quote(p) + "}}";
  }

  const testing_support::TestApp* app_ = nullptr;
  filestore::FileStore* fs_ = nullptr;
  filestore::GenerationConfig gen_;
  bool auto_update_ = true;
};

TEST_F(SettingsRoutesTest, DataPathReadAndCopy) {
  auto got = Call("GET", "/api/settings/data-path");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, DataPathAnswer(app_->data_dir));

  // The current folder, also with a trailing separator: nothing copied, same answer.
  for (const std::string& p : {app_->data_dir, app_->data_dir + "/"}) {
    auto same = Call("PUT", "/api/settings/data-path", R"({"dataPath":)" + util::json::Quote(p) + "}");
    EXPECT_EQ(same.status, 200) << p;
    EXPECT_EQ(same.body, DataPathAnswer(app_->data_dir)) << p;
  }

  // Neither "nested" nor "data" exists yet, so the change has to make the parent folder as well.
  const std::string target = testing_support::MakeTempDir("settings-copy") + "/nested/data";
  // The key is written DataPath here and dataPath in the other tests; the route must take both
  // spellings.
  auto moved = Call("PUT", "/api/settings/data-path", R"({"DataPath":)" + util::json::Quote(target) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, DataPathAnswer(target));
  EXPECT_EQ(Call("GET", "/api/settings/data-path").body, DataPathAnswer(target));
  EXPECT_TRUE(fsys::exists(target + "/config.json"));
  EXPECT_TRUE(fsys::is_directory(target + "/novels"));
  // The file is compared as a whole, so it has to hold the bare path, with no quotes and no line
  // end.
  EXPECT_EQ(*util::ReadFile(filestore::FileStore::LastDataPathFile()), target);
}

// A body without a usable path is the client's error and gives 400; a well-formed path at which no
// data folder can be set up gives 500 with a general message. Neither may move the store.
TEST_F(SettingsRoutesTest, DataPathRefusals) {
  const std::string dir = testing_support::MakeTempDir("settings-bad");
  // A regular file, so that no folder can ever be created below it, as the case with /file/sub
  // tries to do.
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string body;
    int status;
    std::string error_code;
    std::string message;  // empty: not checked
  };
  // The last case names a folder inside the current data folder, where a copy would have to
  // contain itself. It must be refused before the folder is made, which is checked after the loop.
  const Case cases[] = {
      {"{}", 400, "BIZ_INVALID_REQUEST",
       "Key: 'SetDataPathRequest.DataPath' Error:Field validation for 'DataPath' failed on the 'required' "
       "tag"},
      {R"({"dataPath":""})", 400, "BIZ_INVALID_REQUEST", ""},
      {R"({"dataPath":5})", 400, "BIZ_INVALID_REQUEST", ""},
      {"[1]", 400, "BIZ_INVALID_REQUEST", ""},
      {"not json", 400, "BIZ_INVALID_REQUEST", ""},
      {R"({"dataPath":)" + util::json::Quote(dir + "/file/sub") + "}", 500, "INTERNAL_SERVER_ERROR",
       "服务器内部错误"},
      {R"({"dataPath":)" + util::json::Quote(app_->data_dir + "/inside") + "}", 500, "INTERNAL_SERVER_ERROR",
       "服务器内部错误"},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/settings/data-path", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto b = Body(r);
    // The code is -1 for every refusal, whatever the HTTP status; only status and error_code tell
    // the cases apart.
    EXPECT_EQ(b["code"], -1) << c.body;
    EXPECT_EQ(b["error_code"], c.error_code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(b["message"], c.message) << c.body;
    }
    EXPECT_FALSE(b["message"].get<std::string>().empty());
  }
  EXPECT_FALSE(fsys::exists(app_->data_dir + "/inside"));
  // Asked once after all seven cases, so a failure here says that one of them moved the store, but
  // not which.
  EXPECT_EQ(Call("GET", "/api/settings/data-path").body, DataPathAnswer(app_->data_dir));
}

// A relative path is taken against the working folder at the time of the change and kept
// absolute: in the answer, in the store and in the last-data-path file.
TEST_F(SettingsRoutesTest, DataPathRelativeIsMadeAbsolute) {
  // The working folder belongs to the whole process, so it is noted here and set back at the end.
  // The checks in between are EXPECT because a failed ASSERT would leave the test before that last
  // line.
  const fsys::path cwd = fsys::current_path();
  fsys::current_path(testing_support::MakeTempDir("settings-rel"));
  // Read back from the system rather than taken from MakeTempDir, as the two texts can differ when
  // a symbolic link is on the way.
  const std::string base = fsys::current_path().string();
  struct Case {
    std::string given, absolute;
  };
  // The second case runs while the store is already at base/rel/data and must still give
  // base/other: the working folder counts, not the current data folder. The leading "./" and the
  // trailing separator are both dropped.
  const Case cases[] = {
      {"rel/data", base + "/rel/data"},
      {"./other/", base + "/other"},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/api/settings/data-path", R"({"dataPath":)" + util::json::Quote(c.given) + "}");
    EXPECT_EQ(r.status, 200) << c.given << " " << r.body;
    EXPECT_EQ(r.body, DataPathAnswer(c.absolute)) << c.given;
    EXPECT_EQ(fs_->GetDataPath(), c.absolute) << c.given;
    EXPECT_EQ(*util::ReadFile(filestore::FileStore::LastDataPathFile()), c.absolute) << c.given;
    EXPECT_TRUE(fsys::is_directory(c.absolute + "/novels")) << c.given;
  }
  fsys::current_path(cwd);
}

// A failed change is answered as before and its cause is in the log; a path with a NUL character
// is refused before anything is made.
TEST_F(SettingsRoutesTest, DataPathFailuresAreLoggedAndMakeNothing) {
  const std::string dir = testing_support::MakeTempDir("settings-fail");
  std::ofstream(dir + "/file") << "x";
  struct Case {
    std::string body;
    std::string logged;    // a part of the cause that the log must show
    std::string not_made;  // a path that must not exist afterwards (empty: none)
  };
  const Case cases[] = {
      {R"({"dataPath":)" + util::json::Quote(dir + "/file/sub") + "}", dir + "/file/sub", ""},
      {R"({"dataPath":")" + dir + R"(/made\u0000rest"})", "NUL", dir + "/made"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a line logged for the first one can't satisfy the check of
    // the second.
    testing_support::StderrCapture log;
    auto r = Call("PUT", "/api/settings/data-path", c.body);
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(Body(r)["message"], "服务器内部错误") << c.body;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.body << "\n" << log.Text();
    if (!c.not_made.empty()) {
      EXPECT_FALSE(fsys::exists(c.not_made)) << c.body;
    }
    EXPECT_EQ(Call("GET", "/api/settings/data-path").body, DataPathAnswer(app_->data_dir)) << c.body;
  }
}

// The next start must open the folder the answer names: a change whose last-data-path file cannot
// be written is a failure, and the store stays where it was.
TEST_F(SettingsRoutesTest, DataPathChangeWhoseLastDataPathCannotBeWrittenFails) {
  const std::string file = filestore::FileStore::LastDataPathFile();
  // Empty if there is no such file yet; in that case nothing is written back below.
  const auto kept = util::ReadFile(file);
  fsys::remove_all(file);
  // A folder with something in it takes the file's place: it can neither be opened for writing nor
  // be replaced by renaming a file onto it.
  fsys::create_directories(fsys::path(file) / "held");
  const std::string target = testing_support::MakeTempDir("settings-unpointed") + "/data";
  testing_support::StderrCapture log;
  auto r = Call("PUT", "/api/settings/data-path", R"({"dataPath":)" + util::json::Quote(target) + "}");
  // The obstacle goes and the old content returns before the first check, so the file is in order
  // again whatever the checks find.
  fsys::remove_all(file);
  if (kept) {
    ASSERT_TRUE(util::WriteFileAtomic(file, *kept));
  }
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["message"], "服务器内部错误");
  // The text names the step that failed, which shows that the change got as far as saving the path
  // and did not fail earlier for another reason.
  EXPECT_NE(log.Text().find("Failed to change data path: failed to save last data path: "), std::string::npos)
      << log.Text();
  EXPECT_EQ(Call("GET", "/api/settings/data-path").body, DataPathAnswer(app_->data_dir));
}

TEST_F(SettingsRoutesTest, Stats) {
  filestore::Novel n;
  n.title = "统计";
  ASSERT_TRUE(filestore::CreateNovel(*fs_, n));
  auto r = Call("GET", "/api/settings/stats");
  ASSERT_EQ(r.status, 200);
  auto b = Body(r);
  EXPECT_EQ(b["code"], 0);
  EXPECT_FALSE(b.contains("message"));
  const auto& data = b["data"];
  ASSERT_TRUE(data["novels"].is_array());
  // Compared with the number of rows and not with a fixed number, because novels of other tests
  // may be in the same store.
  EXPECT_EQ(data["novelCount"], data["novels"].size());
  bool found = false;
  for (const auto& row : data["novels"]) {
    if (row["id"] != n.id) continue;
    found = true;
    EXPECT_EQ(row["title"], "统计");
    // A new novel counts one volume although the test adds none.
    EXPECT_EQ(row["volumeCount"], 1);
    EXPECT_EQ(row["chapterCount"], 0);
    EXPECT_GT(row["size"].get<int64_t>(), 0);
    EXPECT_EQ(row["sizeStr"], filestore::formatSize(row["size"].get<int64_t>()));
  }
  EXPECT_TRUE(found);
  // Position 1 is right after the opening brace, so this fixes the order code, data, novelCount,
  // which the parsed value can't show.
  EXPECT_EQ(r.body.find("\"code\":0,\"data\":{\"novelCount\":"), 1u) << r.body;
  ASSERT_TRUE(filestore::DeleteNovel(*fs_, n.id));
}

// A PUT replaces the settings as a whole and doesn't merge them with the old ones: after sending
// only a temperature, the other numbers are 0 and the switches are off.
TEST_F(SettingsRoutesTest, GenerationConfig) {
  auto put = Call("PUT", "/api/settings/generation-config", R"({"temperature":0.9})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"code":0,"message":"success"})");
  // Every key left out counts as 0 or false.
  EXPECT_EQ(Call("GET", "/api/settings/generation-config").body,
            R"({"code":0,"data":{"temperature":0.9,"topP":0,"maxTokens":0,"presencePenalty":0,)"
            R"("frequencyPenalty":0,"autoUpdateAssets":false,"enableSemanticSearch":false}})");
  EXPECT_FALSE(fs_->GetConfig().autoUpdateAssets);
  // Decoded from the file and not asked from the store, to show that the change was written to
  // disk as well as kept in memory.
  auto cfg = filestore::DecodeConfig(*util::ReadFile(app_->data_dir + "/config.json"));
  EXPECT_FALSE(cfg->autoUpdateAssets);
  EXPECT_EQ(cfg->generationConfig.temperature, 0.9);

  put = Call("PUT", "/api/settings/generation-config",
             R"({"temperature":0.5,"topP":1,"maxTokens":2048,"presencePenalty":0.1,"frequencyPenalty":0.2,)"
             R"("autoUpdateAssets":true,"enableSemanticSearch":true})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(Call("GET", "/api/settings/generation-config").body,
            R"({"code":0,"data":{"temperature":0.5,"topP":1,"maxTokens":2048,"presencePenalty":0.1,)"
            R"("frequencyPenalty":0.2,"autoUpdateAssets":true,"enableSemanticSearch":true}})");

  // A value of the wrong kind changes nothing.
  const std::string before = Call("GET", "/api/settings/generation-config").body;
  // In turn a string for a number, a number for a boolean, an array and an empty body. The 1 shows
  // that numbers are not taken as true or false.
  for (const char* bad : {R"({"maxTokens":"4096"})", R"({"autoUpdateAssets":1})", "[]", ""}) {
    auto r = Call("PUT", "/api/settings/generation-config", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Body(r)["error_code"], "BIZ_INVALID_REQUEST") << bad;
  }
  EXPECT_EQ(Call("GET", "/api/settings/generation-config").body, before);
}

}  // namespace

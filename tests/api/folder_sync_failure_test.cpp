// The single-file edits on a disk whose folder sync fails after the edit's rename: the answer is
// the error, and the edit has changed nothing, neither on disk (the old file is back, nothing of
// the write is left) nor in what the application shows, nor for a store opened afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "filestore/store.h"
#include "support/cold_store.h"
#include "support/file_calls.h"
#include "support/signed_in_app.h"
#include "util/fileio.h"
#include "util/json.h"

namespace {

using testing_support::FileCallRecorder;

// Every file below the folder (by its path there) with its text.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto text = util::ReadFile(it->path().string());
    out[std::filesystem::relative(it->path(), root).string()] = text ? *text : "<unreadable>";
  }
  return out;
}

class FailedFolderSyncRoutes : public testing_support::SignedInAppTest {
 protected:
  FailedFolderSyncRoutes() : SignedInAppTest("folder-sync") {}
  void SetUp() override {
    SignedInAppTest::SetUp();
    added_.Note(*fs_);
  }
  void TearDown() override {
    added_.Remove(*fs_);
    SignedInAppTest::TearDown();
  }
  // Makes a record through its route and gives its id.
  std::string Make(const std::string& path, const std::string& body) {
    auto r = Call("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto v = util::json::Parse(r.body);
    if (!v || !(*v)["data"].contains("id")) return "";
    return (*v)["data"]["id"].get<std::string>();
  }

  testing_support::AddedProviders added_;
};

TEST_F(FailedFolderSyncRoutes, AnEditWhoseFolderSyncFailsAfterItsRenameChangesNothing) {
  const std::string data = app_->data_dir;
  const std::string novel = Make("/api/novels", R"({"title":"雾渡"})");
  ASSERT_FALSE(novel.empty());
  const std::string n = "/api/novels/" + novel;
  const std::string volume = Make(n + "/volumes", R"({"title":"第二卷"})");
  const std::string chapter = Make(n + "/chapters", R"({"title":"第一章","volume_id":")" + volume + R"("})");
  ASSERT_EQ(Call("PUT", n + "/chapters/" + chapter, R"({"content":"渡口的雾。"})").status, 200);
  ASSERT_EQ(Call("PUT", n + "/chapters/" + chapter + "/draft", R"({"content":"旧草稿"})").status, 200);
  const std::string asset = Make(n + "/assets", R"({"type":"character","name":"林"})");
  const std::string scene = Make(n + "/scenes", R"({"title":"渡口"})");
  const std::string session = Make(n + "/chat-sessions", R"({"title":"问路"})");
  const std::string provider =
      Make("/api/ai/providers", R"({"name":"旧名","type":"custom","api_key":"sk-1"})");
  struct Case {
    const char* name;
    std::string method, path, body;
    std::string file;   // the name of the file the edit writes
    std::string shown;  // a route that shows the record
    std::string root;   // the folder below which the files stay as they were
  } cases[] = {
      {"chapter save", "PUT", n + "/chapters/" + chapter, R"({"content":"雾散了。"})", "content.md",
       n + "/chapters/" + chapter, data + "/novels/" + novel},
      {"draft", "PUT", n + "/chapters/" + chapter + "/draft", R"({"content":"新草稿"})", "content.md",
       n + "/chapters/" + chapter, data + "/novels/" + novel},
      {"asset", "PUT", n + "/assets/" + asset, R"({"name":"林舟"})", asset + ".md", n + "/assets/" + asset,
       data + "/novels/" + novel},
      {"scene", "PUT", n + "/scenes/" + scene, R"({"title":"雾中渡口"})", scene + ".md",
       n + "/scenes/" + scene, data + "/novels/" + novel},
      {"volume", "PUT", n + "/volumes/" + volume, R"({"title":"卷二"})", "meta.md", n + "/volumes",
       data + "/novels/" + novel},
      {"conversation", "PUT", n + "/chat-sessions/" + session, R"({"title":"再问路"})", session + ".json",
       n + "/chat-sessions/" + session, data + "/novels/" + novel},
      {"provider", "PUT", "/api/ai/providers/" + provider, R"({"name":"新名"})", "config.json",
       "/api/ai/providers", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = Call("GET", c.shown);
    ASSERT_EQ(shown.status, 200) << shown.body;
    const auto before = Files(c.root);
    {
      FileCallRecorder rec;
      // The folder of the edit's temporary file: its first sync after that file's fails.
      std::string folder;
      rec.FailFsync([&](const std::string& p) {
        const std::string name = p.substr(p.rfind('/') + 1);
        if (folder.empty() && name.starts_with("." + c.file + ".tmp-")) folder = util::DirOf(p);
        return !folder.empty() && p == folder;
      });
      auto r = Call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(rec.Failures(), 1u);
    }
    EXPECT_EQ(Call("GET", c.shown).body, shown.body);
    EXPECT_EQ(Files(c.root), before);
    // A restart finds them as they are (the running store keeps its folder: the restart opens a copy).
    testing_support::ColdStore reopened(data);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Files(reopened.Path() + c.root.substr(data.size())), before);
  }
}

// The single-file deletes and the asset type change on a disk whose first sync of the folder they
// take a file out of fails: a delete answers the error and the record is back, as shown and for a
// store opened afresh (a retry then finds it); a type change whose new copy stands answers success.
TEST_F(FailedFolderSyncRoutes, ADeleteOrTypeChangeIsAnsweredByWhatStands) {
  const std::string data = app_->data_dir;
  const std::string novel = Make("/api/novels", R"({"title":"雾渡"})");
  ASSERT_FALSE(novel.empty());
  const std::string n = "/api/novels/" + novel;
  const std::string nd = data + "/novels/" + novel;
  const std::string asset = Make(n + "/assets", R"({"type":"character","name":"林"})");
  const std::string moved = Make(n + "/assets", R"({"type":"character","name":"舟"})");
  const std::string kept = Make(n + "/assets", R"({"type":"character","name":"渡"})");
  const std::string scene = Make(n + "/scenes", R"({"title":"渡口"})");
  const std::string session = Make(n + "/chat-sessions", R"({"title":"问路"})");
  const std::string general = Make("/api/chat-sessions", R"({"title":"闲谈"})");
  struct Case {
    const char* name;
    std::string method, path, body;
    std::string folder;  // the folder whose first sync fails
    std::string shown;   // a route that shows the record
    long status;         // the answer
    bool stands;         // the change shows (else the record is as it was)
    std::string unlink = "";  // a file whose first removal fails too
  } cases[] = {
      {"scene delete", "DELETE", n + "/scenes/" + scene, "", nd + "/scenes", n + "/scenes/" + scene, 500,
       false},
      {"asset delete", "DELETE", n + "/assets/" + asset, "", nd + "/assets/characters",
       n + "/assets/" + asset, 500, false},
      {"conversation delete", "DELETE", n + "/chat-sessions/" + session, "", nd + "/chat_sessions",
       n + "/chat-sessions/" + session, 500, false},
      {"general conversation delete", "DELETE", "/api/chat-sessions/" + general, "", data + "/chat_sessions",
       "/api/chat-sessions/" + general, 500, false},
      {"asset type change whose old copy's removal fails", "PUT", n + "/assets/" + moved,
       R"({"type":"faction"})", nd + "/assets/characters", n + "/assets/" + moved, 200, true},
      // The new copy's folder sync fails, and so does the removal that would take the new copy
      // back: it stands, as the newest copy.
      {"asset type change whose new copy cannot be taken back", "PUT", n + "/assets/" + kept,
       R"({"type":"location"})", nd + "/assets/locations", n + "/assets/" + kept, 200, true,
       FileCallRecorder::Canonical(nd + "/assets/locations") + "/" + kept + ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = Call("GET", c.shown);
    ASSERT_EQ(shown.status, 200) << shown.body;
    const auto before = Files(data);
    {
      FileCallRecorder rec;
      const std::string folder = FileCallRecorder::Canonical(c.folder);
      rec.FailFsync([folder](const std::string& p) { return p == folder; });
      if (!c.unlink.empty()) rec.Fail(testing_support::FileOp::kUnlink, FileCallRecorder::Canonical(c.unlink));
      auto r = Call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(rec.Failures(), c.unlink.empty() ? 1u : 2u);
    }
    const auto after = Call("GET", c.shown);
    // A store opened afresh (on a copy: the running one keeps its folder) finds the same files.
    testing_support::ColdStore reopened(data);
    ASSERT_TRUE(reopened);
    if (c.stands) {
      EXPECT_NE(after.body, shown.body);
      EXPECT_EQ(Call("GET", c.shown).body, after.body) << "after reopening";
      continue;
    }
    EXPECT_EQ(after.body, shown.body);
    EXPECT_EQ(Files(data), before);
    EXPECT_EQ(Files(reopened.Path()), before);
    // A retry finds the record, and takes it away.
    EXPECT_EQ(Call(c.method, c.path, c.body).status, 200);
    EXPECT_EQ(Call("GET", c.shown).status, 404);
  }
}

}  // namespace

// The configuration's changes (providers and models, the generation settings, the data-folder
// move) with each of their file calls failing in turn: the answer says whether the change
// happened, what is listed and in memory agrees with it, and so does what the next start finds
// (the configuration file read again; for the move, the folder that a restart chooses). Nothing
// half made is left, and what was there before is intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/tools/settings.h"
#include "ai/tools/store.h"
#include "api/startup.h"
#include "filestore/config.h"
#include "filestore/datapath.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "support/capture.h"
#include "support/file_calls.h"
#include "support/scoped_env.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"

namespace config_changes_test {

namespace fsys = std::filesystem;
using testing_support::FileCallRecorder;
using testing_support::FileOp;
using Repeat = testing_support::FileCallRecorder::Repeat;

// One failure: the nth attempt of a call (by kind and path, made stable) fails with err, once or
// from then on.
struct Failure {
  FileOp op;
  std::string stable;  // the path, its temporary-file suffix made stable
  int nth = 1;
  Repeat repeat = Repeat::kOnce;
  int err = EIO;
  std::string Label() const {
    return std::string(testing_support::FileOpName(op)) + " #" + std::to_string(nth) + " of " + stable + " " +
           (repeat == Repeat::kOnce ? "once" : "from then on") + ", errno " + std::to_string(err);
  }
  // Sets it on the recorder, for the same path below `root` in place of `clean_root`.
  void Set(FileCallRecorder& rec, const std::string& clean_root = "", const std::string& root = "") const {
    std::string want = stable;
    if (!clean_root.empty() && want.rfind(clean_root, 0) == 0) want = root + want.substr(clean_root.size());
    rec.Fail(op, [want](const std::string& p) { return FileCallRecorder::StableName(p) == want; }, nth, repeat, err);
  }
};

// Every failure of every call that a clean run attempted below root: EIO and ENOSPC, and EXDEV
// for renames when `cross_device`, each once and from then on.
std::vector<Failure> FailuresOf(const FileCallRecorder& rec, const std::string& root, bool cross_device) {
  std::vector<Failure> out;
  const auto attempts = rec.Attempts(FileCallRecorder::Canonical(root));
  for (size_t i = 0; i < attempts.size(); ++i) {
    const auto& a = attempts[i];
    std::vector<int> errs = {EIO, ENOSPC};
    if (cross_device && a.op == FileOp::kRename) errs.push_back(EXDEV);
    for (int err : errs)
      for (Repeat r : {Repeat::kOnce, Repeat::kAlways})
        out.push_back(Failure{a.op, a.stable, FileCallRecorder::NthOf(attempts, i), r, err});
  }
  return out;
}

// ---- providers, models and the generation settings, through the routes ----

// The configuration as a text to compare: ids made by the change show as "*".
std::string Describe(const filestore::AppConfig& c, const std::set<std::string>& known_ids) {
  auto id = [&](const std::string& s) { return known_ids.count(s) ? s : std::string("*"); };
  std::string out;
  for (const auto& p : c.providers.value_or(std::vector<filestore::AIProvider>{})) {
    out += "provider " + id(p.id) + " " + p.name + " " + p.type + " " + p.baseUrl + " key=" + p.apiKey +
           (p.isDefault ? " default" : "") + (p.isActive ? " active" : "") + "\n";
    for (const auto& m : p.models.value_or(std::vector<filestore::AIModel>{})) {
      out += "  model " + id(m.id) + " " + m.name + " " + m.type + " " + std::to_string(m.context_window) +
             (m.is_default ? " default" : "") + (m.supports_vision ? " vision" : "") + "\n";
    }
  }
  const auto& g = c.generationConfig;
  out += "generation " + util::json::FormatDouble(g.temperature) + " " + util::json::FormatDouble(g.topP) + " " +
         std::to_string(g.maxTokens) + " " + util::json::FormatDouble(g.presencePenalty) + " " +
         util::json::FormatDouble(g.frequencyPenalty) + (g.enableSemanticSearch ? " semantic" : "") + "\n";
  out += std::string("autoUpdateAssets ") + (c.autoUpdateAssets ? "on" : "off") + "\n";
  return out;
}

class ConfigChangesTest : public testing_support::SignedInAppTest {
 protected:
  ConfigChangesTest() : SignedInAppTest("cfgfail") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SignedInAppTest::SetUp());
    saved_ = fs_->GetConfig();
    base_ = saved_;
    filestore::AIProvider p0;
    p0.id = "p-base-0";
    p0.name = "基础";
    p0.type = "custom";
    p0.baseUrl = "http://127.0.0.1:9/v1";
    p0.apiKey = "sk-base";
    p0.isDefault = true;
    p0.isActive = true;
    p0.models = std::vector<filestore::AIModel>{};
    for (const char* mid : {"m-base-0", "m-base-1"}) {
      filestore::AIModel m;
      m.id = mid;
      m.name = std::string("name-") + mid;
      m.type = "chat";
      m.is_default = p0.models->empty();
      p0.models->push_back(m);
    }
    filestore::AIProvider p1 = p0;
    p1.id = "p-base-1";
    p1.name = "第二";
    p1.isDefault = false;
    p1.models = std::vector<filestore::AIModel>{};
    base_.providers = std::vector<filestore::AIProvider>{p0, p1};
    base_.generationConfig = filestore::DefaultGenerationConfig();
    base_.autoUpdateAssets = true;
    known_ = {"p-base-0", "p-base-1", "m-base-0", "m-base-1"};
  }
  void TearDown() override {
    ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
      c = saved_;
      return {};
    }));
    SignedInAppTest::TearDown();
  }
  void Reset() {
    ASSERT_TRUE(fs_->UpdateConfig([&](filestore::AppConfig& c) -> util::Status {
      c = base_;
      c.dataPath = saved_.dataPath;
      return {};
    }));
  }
  std::string InMemory() { return Describe(fs_->GetConfig(), known_); }
  // "config.json" as the next start reads it (before it turns the asset switch on).
  std::string OnDisk() {
    auto text = util::ReadFile(app_->data_dir + "/config.json");
    if (!text) return "<unreadable: " + text.error().message + ">";
    auto cfg = filestore::DecodeConfig(*text);
    if (!cfg) return "<undecodable: " + cfg.error().message + ">";
    return Describe(*cfg, known_);
  }
  // The leftovers of whole-file writes at the top of the data folder.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(app_->data_dir)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  filestore::AppConfig saved_, base_;
  std::set<std::string> known_;
};

struct RouteCase {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
};

TEST_F(ConfigChangesTest, EachFailureOfASaveLeavesTheConfigurationWholeOrUnchanged) {
  const RouteCase routes[] = {
      {"provider create", "POST", "/api/ai/providers",
       R"({"name":"新的","type":"deepseek","base_url":"http://127.0.0.1:9/v1","api_key":"sk-new","is_default":true})"},
      {"provider update", "PUT", "/api/ai/providers/p-base-1", R"({"name":"改名","is_default":true,"api_key":"sk-2"})"},
      {"provider delete", "DELETE", "/api/ai/providers/p-base-0", ""},
      {"model add", "POST", "/api/ai/providers/p-base-0/models", R"({"name":"新模型","context_window":8192,"is_default":true})"},
      {"model remove", "DELETE", "/api/ai/providers/p-base-0/models/m-base-0", ""},
      {"generation config", "PUT", "/api/settings/generation-config",
       R"({"temperature":0.3,"topP":0.5,"maxTokens":99,"presencePenalty":0.1,"frequencyPenalty":0.2,"autoUpdateAssets":false,"enableSemanticSearch":true})"},
  };
  int answered_ok = 0, answered_failed = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    const std::string before = InMemory();
    ASSERT_EQ(OnDisk(), before);
    std::string after;
    std::vector<Failure> failures;
    {
      FileCallRecorder rec;
      rec.TrackAttempts();
      auto r = Call(route.method, route.path, route.body);
      failures = FailuresOf(rec, app_->data_dir, false);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    after = InMemory();
    ASSERT_NE(after, before);
    ASSERT_EQ(OnDisk(), after);
    ASSERT_FALSE(failures.empty());
    for (const auto& f : failures) {
      SCOPED_TRACE(f.Label());
      ASSERT_NO_FATAL_FAILURE(Reset());
      testing_support::StderrCapture log;
      auth::ServiceResponse r;
      {
        FileCallRecorder rec;
        f.Set(rec);
        r = Call(route.method, route.path, route.body);
        EXPECT_GE(rec.Failures(), 1u);
      }
      const bool ok = r.status == 200 && util::json::Parse(r.body).value_or(nullptr)["code"] == 0;
      ++(ok ? answered_ok : answered_failed);
      const std::string memory = InMemory();
      EXPECT_EQ(memory, ok ? after : before) << r.status << " " << r.body;
      // What the next start reads.
      EXPECT_EQ(OnDisk(), memory) << log.Text();
      if (!ok) {
        EXPECT_EQ(r.status, 500) << r.body;
      }
      if (f.op == FileOp::kUnlink && f.stable.find(".tmp-") != std::string::npos) {
        // The old file, kept under its temporary name until the change lasted, whose removal
        // failed: a start removes it once its writer has gone, and this writer runs on.
        for (const auto& t : TempFiles()) fsys::remove(t);
      }
      EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
    }
  }
  // Some failures come after the change has lasted (none here), most before.
  EXPECT_GT(answered_failed, 0);
  std::printf("%d changes answered success, %d failure\n", answered_ok, answered_failed);
}

// ---- the data-folder move, through the assistant's tool ----

using testing_support::ScopedHome;

// Every file and folder below dir with its content, "config.json"'s dataPath left out.
std::string Tree(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fsys::exists(dir, ec)) return "<none>";
  for (auto it = fsys::recursive_directory_iterator(dir); it != fsys::recursive_directory_iterator(); ++it) {
    std::string rel = fsys::relative(it->path(), dir).string();
    if (it->is_directory()) {
      lines.push_back(rel + "/");
      continue;
    }
    std::string text = util::ReadFile(it->path().string()).value_or("<unreadable>");
    if (rel == "config.json") {
      auto cfg = filestore::DecodeConfig(text);
      if (cfg) {
        cfg->dataPath.clear();
        text = filestore::EncodeConfig(*cfg);
      }
    }
    lines.push_back(rel + "=" + text);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A data folder with a novel, a chat session and a provider, opened by a store as the start
// opens it (the last-data-path file naming it), moved by the tool into a new folder.
class DataFolderMove {
 public:
  explicit DataFolderMove(const std::string& root) : root_(root), home_(root + "/home") {
    old_ = root + "/data";
    new_ = root + "/moved";
    fsys::create_directories(root + "/home");
    ScopedHome at(home_);
    auto fs = filestore::FileStore::Open(old_);
    EXPECT_TRUE(fs) << fs.error().message;
    fs_ = std::move(*fs);
    filestore::FileStore::SaveLastDataPath(old_);
    filestore::AIProvider p;
    p.name = "供应商";
    p.type = "deepseek";
    EXPECT_TRUE(filestore::CreateProvider(*fs_, p));
    EXPECT_TRUE(util::MakeDirs(old_ + "/novels/n1/volumes"));
    EXPECT_TRUE(util::WriteFileAtomic(old_ + "/novels/n1/meta.md", "---\nid: n1\ntitle: 书\n---\n"));
    EXPECT_TRUE(util::MakeDirs(old_ + "/chat_sessions"));
    EXPECT_TRUE(util::WriteFileAtomic(old_ + "/chat_sessions/s1.json", "{}"));
    EXPECT_TRUE(util::WriteFileAtomic(old_ + "/auth_session.json", "{}", 0600));
    tree_ = Tree(old_);
    adapter_ = std::make_unique<ai::tools::FileStoreAdapter>(*fs_);
  }
  const std::string& Home() const { return home_; }
  const std::string& Old() const { return old_; }
  const std::string& New() const { return new_; }
  const std::string& Library() const { return tree_; }
  filestore::FileStore& Store() { return *fs_; }
  // The server ends: its store lets the data folder go.
  void Close() {
    adapter_.reset();
    fs_.reset();
  }

  // The tool's answer: true for success.
  bool Run(std::string* answer) {
    ai::tools::ChangeDataPathTool tool(adapter_.get());
    auto r = tool.Invoke(ai::CallContext::Background(),
                         util::json::Dump(util::json::Value{{"new_path", new_}}));
    EXPECT_TRUE(r) << r.error().message;
    *answer = r ? *r : "";
    return *answer == R"({"success": true, "refresh": "app_config"})";
  }

 private:
  std::string root_, home_, old_, new_, tree_;
  std::unique_ptr<filestore::FileStore> fs_;
  std::unique_ptr<ai::tools::FileStoreAdapter> adapter_;
};

TEST(DataFolderMoveFailures, EachFailureLeavesTheLibraryWholeInTheFolderTheNextStartOpens) {
  testing_support::TempDir tmp("quillory-move-failures");
  std::vector<Failure> failures;
  {
    DataFolderMove clean(tmp.Sub("clean"));
    ScopedHome at(clean.Home());
    FileCallRecorder rec;
    rec.TrackAttempts();
    std::string answer;
    ASSERT_TRUE(clean.Run(&answer)) << answer;
    failures = FailuresOf(rec, tmp.Sub("clean"), true);
    EXPECT_EQ(Tree(clean.New()), clean.Library());
  }
  ASSERT_FALSE(failures.empty());
  int n = 0, moved = 0, refused = 0, settled_later = 0;
  for (auto& f : failures) {
    SCOPED_TRACE(f.Label());
    const std::string root = tmp.Sub("case-" + std::to_string(n++));
    DataFolderMove move(root);
    ScopedHome at(move.Home());
    std::string answer;
    bool ok = false;
    std::string log_text;
    {
      testing_support::StderrCapture log;
      FileCallRecorder rec;
      f.Set(rec, FileCallRecorder::Canonical(tmp.Sub("clean")), FileCallRecorder::Canonical(root));
      ok = move.Run(&answer);
      log_text = log.Text();
    }
    if (f.op == FileOp::kUnlink && f.stable.find(".tmp-") != std::string::npos) {
      // An old file kept under its temporary name until its write lasted, whose removal failed:
      // a start removes it once its writer has gone, and this writer runs on.
      for (const std::string& dir : {move.Old(), move.New()}) {
        std::error_code ec;
        for (auto it = fsys::recursive_directory_iterator(dir, ec); !ec && it != fsys::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->path().filename().string().find(".tmp-") != std::string::npos) fsys::remove(it->path(), ec);
        }
      }
    }
    const bool undo_failed = log_text.find("Warning:") != std::string::npos && !ok;
    const std::string& want_folder = ok ? move.New() : move.Old();
    const std::string& other = ok ? move.Old() : move.New();
    if (!ok) {
      EXPECT_EQ(answer.rfind(R"({"error":"数据迁移失败: )", 0), 0u) << answer;
    }
    if (!undo_failed) {
      // Running: the store works on the folder the answer names, which holds the whole library.
      EXPECT_EQ(move.Store().GetDataPath(), want_folder) << answer;
      EXPECT_EQ(Tree(want_folder), move.Library()) << answer;
      // Nothing of the library is left there (a lock file whose removal failed holds no lock).
      EXPECT_TRUE(!fsys::exists(other) || fsys::is_empty(other) || Tree(other) == ".quillory-lock=\n")
          << Tree(other);
      EXPECT_EQ(filestore::FileStore::LoadLastDataPath(), want_folder);
    }
    // The next start, without failures, opens the folder the answer named, with the whole library.
    move.Close();
    auto taken = api::TakeDataFolder();
    ASSERT_TRUE(taken) << taken.error().message;
    const std::string chosen = taken->path;
    if (undo_failed) {
      EXPECT_TRUE(chosen == move.Old() || chosen == move.New()) << chosen << "\n" << log_text;
      EXPECT_EQ(Tree(chosen), move.Library()) << log_text;
    } else {
      EXPECT_EQ(chosen, want_folder) << log_text;
      EXPECT_EQ(Tree(chosen), move.Library());
    }
    EXPECT_FALSE(fsys::exists(move.Home() + "/.config/quillory/quillory-data-move"));
    EXPECT_FALSE(fsys::exists(move.Home() + "/Documents/Quillory"));
    ++(ok ? moved : refused);
    if (undo_failed) ++settled_later;
  }
  EXPECT_GT(refused, 0);
  std::printf("%zu failures: %d moves answered success, %d failure (%d of them settled by the next start)\n",
              failures.size(), moved, refused, settled_later);
}

}  // namespace config_changes_test

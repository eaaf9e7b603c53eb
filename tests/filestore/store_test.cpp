#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filestore/store.h"
#include "support/capture.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace filestore {
namespace {

namespace fsys = std::filesystem;

using testing_support::TempDir;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A temporary file is a leftover when no running process of its id can have written it: the id's
// process is gone, or it started after the file was last written (after a restart in a container
// the server is process 1 again; after a reboot an old id belongs to another program).
TEST(StoreOpen, RemovesTemporaryFilesOfWritersThatNoLongerRun) {
  TempDir tmp;
  std::string data = tmp.Sub("data");
  std::string chapter = data + "/novels/n1/volumes/v1/chapters/c1";
  ASSERT_TRUE(util::MakeDirs(chapter));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // a writer that is gone
  const std::string dead = std::to_string(child), self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  constexpr time_t kFresh = 0;                  // as written now
  constexpr time_t kLongAgo = 1'000'000'000;    // 2001: before every running process started
  struct Case {
    std::string path;
    time_t written;
    bool kept;
  } cases[] = {
      {chapter + "/.content.md.tmp-" + dead + "-3", kFresh, false},
      {data + "/novels/n1/.meta.md.tmp-" + dead + "-17", kFresh, false},
      {data + "/.config.json.tmp-" + self + "-1", kFresh, true},  // this process may be writing it
      {data + "/.config.json.tmp-" + self + "-2", kLongAgo, false},  // written before this process began
      {chapter + "/.content.md.tmp-1-2", kFresh, true},              // a process that runs
      {chapter + "/.content.md.tmp-1-3", kLongAgo, false},           // ... and started after the write
      {chapter + "/.content.md.tmp-" + parent + "-4", kFresh, true},
      {chapter + "/.content.md.tmp-" + parent + "-5", kLongAgo, false},
      {chapter + "/content.md", kLongAgo, true},
      {chapter + "/.content.md.tmp-x-2", kLongAgo, true},
      {chapter + "/notes.tmp-" + dead + "-1", kFresh, true},
      // The names this build makes carry a marker; the name they were written for may be any.
      {chapter + "/.2024-05-01T10-00-00.md.tmp-" + dead + "-8.quillory", kFresh, false},
      {chapter + "/.skeleton.md.tmp-" + self + "-9.quillory", kLongAgo, false},
      {chapter + "/.skeleton.md.tmp-1-9.quillory", kFresh, true},
      // A writer's own files named like a temporary file: an earlier build's form written for a
      // name that is none of the store's, or one that is not the whole form, digits and all.
      {chapter + "/.notes.tmp-2024-05", kLongAgo, true},
      {chapter + "/.notes.tmp-" + dead + "-1", kLongAgo, true},
      {chapter + "/.content.md.tmp-0" + dead + "-1.quillory", kLongAgo, true},
      {chapter + "/.content.md.tmp-" + dead + "-1.quillory.bak", kLongAgo, true},
      {chapter + "/.content.md.tmp-" + dead + "-1x.quillory", kLongAgo, true},
      {chapter + "/.content.md.tmp-" + dead + "-.quillory", kLongAgo, true},
      {chapter + "/.content.md.tmp--1.quillory", kLongAgo, true},
      {chapter + "/.tmp-" + dead + "-1.quillory", kLongAgo, true},
      {chapter + "/content.md.tmp-" + dead + "-1.quillory", kLongAgo, true},
  };
  for (const auto& c : cases) {
    // Written as a plain file: the store's own writes would leave temporary files of their own.
    { std::ofstream(c.path) << "x"; }
    if (c.written != kFresh) {
      timespec times[2] = {{c.written, 0}, {c.written, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0) << c.path;
    }
  }
  std::string log;
  {
    testing_support::StderrCapture capture;
    ASSERT_TRUE(FileStore::Open(data));
    log = capture.Text();
  }
  for (const auto& c : cases) {
    EXPECT_EQ(util::PathExists(c.path), c.kept) << c.path;
    // Each removal is logged with the file it took.
    EXPECT_EQ(log.find("): " + c.path + "\n") != std::string::npos, !c.kept) << c.path << "\n" << log;
  }
}

// The names of this build's temporary files read back as what they are.
TEST(StoreOpen, TemporaryNamesReadBackAsMade) {
  const std::string made = util::TempPathBeside("/d/content.md").substr(3);
  const util::TempName t = util::ReadTempName(made);
  EXPECT_EQ(t.form, util::TempName::Form::kMarked);
  EXPECT_EQ(t.pid, ::getpid());
  EXPECT_EQ(t.target, "content.md");
  EXPECT_EQ(util::ReadTempName(".notes.tmp-2024-05").form, util::TempName::Form::kUnmarked);
  EXPECT_EQ(util::ReadTempName("notes.tmp-2024-05").form, util::TempName::Form::kNone);
}

// A folder has one store at a time, in this process as in another: a second store on it, under
// any spelling of its path, is refused before it reads, mends or writes anything there.
TEST(StoreOpen, ASecondStoreOnTheFolderIsRefusedUntilTheFirstGoes) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  auto first = FileStore::Open(data);
  ASSERT_TRUE(first) << first.error().message;
  // What an opening mends or cleans: a dead writer's temporary file and a cut create's folder.
  const std::string leftover = data + "/novels/.meta.md.tmp-99999999-1";
  const std::string cut = data + "/novels/cut";
  ASSERT_TRUE(util::WriteFileAtomic(leftover, "x"));
  ASSERT_TRUE(util::MakeDirs(cut + "/volumes"));
  ASSERT_TRUE(util::WriteFileAtomic(data + "/config.json", "{not json"));  // a load would fail
  fsys::create_directory_symlink(data, tmp.Sub("link"));
  for (const std::string& path : {data, data + "/", tmp.Sub("link")}) {
    SCOPED_TRACE(path);
    auto second = FileStore::Open(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(util::FolderLock::IsBusy(second.error()));
    EXPECT_EQ(second.error().message, "the data directory " + path + " is in use by another server");
    EXPECT_TRUE(util::PathExists(leftover));
    EXPECT_TRUE(util::IsDir(cut));
  }
  ASSERT_TRUE(util::WriteFileAtomic(data + "/config.json", "{}"));
  first->reset();
  auto next = FileStore::Open(data);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_FALSE(util::PathExists(leftover));
  EXPECT_FALSE(util::PathExists(cut));
}

TEST(StoreOpen, FirstStartWritesDefaults) {
  TempDir tmp;
  std::string data = tmp.Sub("a/b/data");
  auto fs = FileStore::Open(data);
  ASSERT_TRUE(fs) << fs.error().message;
  EXPECT_TRUE(util::IsDir(data + "/novels"));
  auto text = util::ReadFile(data + "/config.json");
  ASSERT_TRUE(text);
  const std::string want = "{\n"
                           "  \"version\": \"1.0.5\",\n"
                           "  \"dataPath\": \"" + data + "\",\n"
                           "  \"providers\": [],\n"
                           "  \"generationConfig\": {\n"
                           "    \"temperature\": 0.7,\n"
                           "    \"topP\": 1,\n"
                           "    \"maxTokens\": 4096,\n"
                           "    \"presencePenalty\": 0,\n"
                           "    \"frequencyPenalty\": 0,\n"
                           "    \"enableSemanticSearch\": false\n"
                           "  },\n"
                           "  \"autoUpdateAssets\": true\n"
                           "}";
  EXPECT_EQ(*text, want);
  EXPECT_EQ(ModeOf(data + "/config.json"), 0600u);
  // The configuration in memory equals the file.
  auto decoded = DecodeConfig(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (*fs)->GetConfig());
}

TEST(StoreOpen, LoadRules) {
  struct Case {
    std::string name;
    std::string config;
    bool ok;
    std::function<void(const AppConfig&)> check;
  };
  std::vector<Case> cases = {
      {"switch forced on", R"({"version":"1.0.5","autoUpdateAssets":false})", true,
       [](const AppConfig& c) { EXPECT_TRUE(c.autoUpdateAssets); }},
      {"no generationConfig gives zeros", R"({"version":"1.0.5"})", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.generationConfig.temperature, 0);
         EXPECT_EQ(c.generationConfig.maxTokens, 0);
         EXPECT_FALSE(c.providers.has_value());
       }},
      {"keys without regard to case", R"({"VERSION":"9","generationconfig":{"MaxTokens":12}})", true,
       [](const AppConfig& c) {
         EXPECT_EQ(c.version, "9");
         EXPECT_EQ(c.generationConfig.maxTokens, 12);
       }},
      {"zero bytes", "", false, nullptr},
      {"not json", "hello", false, nullptr},
      {"maxTokens as text", R"({"generationConfig":{"maxTokens":"4096"}})", false, nullptr},
      {"top level list", "[]", false, nullptr},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    util::MakeDirs(tmp.path());
    ASSERT_TRUE(util::WriteFileAtomic(tmp.Sub("config.json"), c.config));
    auto fs = FileStore::Open(tmp.path());
    EXPECT_EQ(fs.has_value(), c.ok) << c.name;
    if (fs && c.check) c.check((*fs)->GetConfig());
    if (!fs) {
      EXPECT_EQ(fs.error().message.rfind("failed to load config: ", 0), 0u) << fs.error().message;
    }
  }
}

TEST(StoreOpen, NullProvidersWrittenBackAsNull) {
  TempDir tmp;
  util::MakeDirs(tmp.path());
  ASSERT_TRUE(util::WriteFileAtomic(tmp.Sub("config.json"), R"({"version":"1.0.5","providers":null})"));
  auto fs = FileStore::Open(tmp.path());
  ASSERT_TRUE(fs);
  ASSERT_TRUE((*fs)->SaveConfig());
  auto text = util::ReadFile(tmp.Sub("config.json"));
  EXPECT_NE(text->find("\"providers\": null"), std::string::npos);
}

TEST(StoreOpen, UnwritableFolderFails) {
  TempDir tmp;
  util::MakeDirs(tmp.path());
  util::WriteFileAtomic(tmp.Sub("file"), "x");
  auto fs = FileStore::Open(tmp.Sub("file/data"));
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().message.rfind("failed to create data directory: ", 0), 0u);
}

TEST(StoreConfig, FailedChangeIsNotLeftLive) {
  TempDir tmp;
  auto fs = FileStore::Open(tmp.path());
  ASSERT_TRUE(fs);
  auto& store = **fs;
  auto st = store.UpdateConfig([](AppConfig& c) {
    c.autoUpdateAssets = false;
    return util::Status(util::Fail("refused"));
  });
  EXPECT_FALSE(st);
  EXPECT_TRUE(store.GetConfig().autoUpdateAssets);
  // A save that fails (the folder is gone) also puts the configuration back.
  fsys::remove_all(tmp.path());
  st = store.UpdateConfig([](AppConfig& c) {
    c.version = "changed";
    return util::Status{};
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(store.GetConfig().version, "1.0.5");
}

TEST(StoreConfig, SaveTightensLooseMode) {
  TempDir tmp;
  auto fs = FileStore::Open(tmp.path());
  ASSERT_TRUE(fs);
  ::chmod(tmp.Sub("config.json").c_str(), 0644);
  ASSERT_TRUE((*fs)->SaveConfig());
  EXPECT_EQ(ModeOf(tmp.Sub("config.json")), 0600u);
}

TEST(StoreIds, RefusedIds) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/"}) EXPECT_FALSE(FileStore::ValidID(bad)) << bad;
  for (const char* good : {"abc", "a.b", "...", "中文"}) EXPECT_TRUE(FileStore::ValidID(good)) << good;
}

// A store over a temporary folder with the folder of novel "n1".
class StoreStyle : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = FileStore::Open(tmp.path());
    ASSERT_TRUE(opened);
    fs_ = std::move(*opened);
    util::MakeDirs(fs_->GetNovelPath("n1"));
  }
  TempDir tmp;
  std::unique_ptr<FileStore> fs_;
};

TEST_F(StoreStyle, NotesReadWrite) {
  auto& store = *fs_;
  auto empty = store.GetStyleFeatures("n1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(store.SaveStyleFeatures("n1", "  notes\n"));
  EXPECT_EQ(*store.GetStyleFeatures("n1"), "  notes\n");
  EXPECT_EQ(ModeOf(store.GetNovelPath("n1") + "/style_features.md"), 0644u);
  EXPECT_FALSE(store.SaveStyleFeatures("unknown", "x"));
  EXPECT_FALSE(util::PathExists(store.GetNovelPath("unknown")));
  for (const char* bad : {"..", "", "a/b"}) {
    EXPECT_FALSE(store.SaveStyleFeatures(bad, "x")) << bad;
    EXPECT_EQ(*store.GetStyleFeatures(bad), "");
  }
  EXPECT_FALSE(util::PathExists(tmp.Sub("style_features.md")));
  EXPECT_FALSE(util::PathExists(tmp.Sub("novels/style_features.md")));
}

// The notes are kept between reads, and whatever changes the file shows in the next read: an
// edit by another program right after the store's save (keeping the size), a save, a removal.
TEST_F(StoreStyle, EveryChangeOfTheNotesShowsInTheNextRead) {
  auto& store = *fs_;
  const std::string path = store.GetNovelPath("n1") + "/style_features.md";
  ASSERT_TRUE(store.SaveStyleFeatures("n1", "冷峻的笔调"));
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "冷峻的笔调");
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "冷峻的笔调");
  {
    std::fstream f(path, std::ios::in | std::ios::out);
    f << "温暖";  // the first two characters, in place
  }
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "温暖的笔调");
  ASSERT_TRUE(store.SaveStyleFeatures("n1", "短句"));
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "短句");
  std::filesystem::remove(path);
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "");
  std::ofstream(path) << "手写的分析";
  EXPECT_EQ(store.GetStyleFeatures("n1").value_or("<error>"), "手写的分析");
}

TEST(StorePaths, JoinedAndCleaned) {
  TempDir tmp;
  auto fs = FileStore::Open(tmp.path() + "/");
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->GetNovelsPath(), tmp.path() + "/novels");
  EXPECT_EQ((*fs)->GetNovelPath("x"), tmp.path() + "/novels/x");
}

TEST(StoreLastDataPath, KeptVerbatim) {
  TempDir home;
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(FileStore::LoadLastDataPath(), "");
  FileStore::SaveLastDataPath("/some/where");
  EXPECT_EQ(FileStore::LastDataPathFile(), home.path() + "/.config/quillory/quillory-last-data-path");
  EXPECT_EQ(FileStore::LoadLastDataPath(), "/some/where");
  EXPECT_EQ(ModeOf(FileStore::LastDataPathFile()), 0644u);
  util::WriteFileAtomic(FileStore::LastDataPathFile(), "/with/lf\n");
  EXPECT_EQ(FileStore::LoadLastDataPath(), "/with/lf\n");
  setenv("HOME", old.c_str(), 1);
}

TEST(StoreLocks, SameNovelSerialisedOthersConcurrent) {
  TempDir tmp;
  auto fs = FileStore::Open(tmp.path());
  ASSERT_TRUE(fs);
  auto& store = **fs;
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        (void)store.WithNovelLock("same", [&]() -> util::Status {
          int now = ++inside;
          int m = max_inside.load();
          while (now > m && !max_inside.compare_exchange_weak(m, now)) {
          }
          --inside;
          return {};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  // Holding one novel's lock does not block another novel's.
  std::lock_guard<std::mutex> g(store.NovelLock("a"));
  bool ran = false;
  std::thread t([&] { (void)store.WithNovelLock("b", [&]() -> util::Status { ran = true; return {}; }); });
  t.join();
  EXPECT_TRUE(ran);
  // "same" names no novel: its mutex is not kept once nobody uses it.
  EXPECT_FALSE(store.HasNovelLock("same"));
}

}  // namespace
}  // namespace filestore

#include "api/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ai/prompts/manager.h"
#include "api/memory.h"
#include "api/router.h"
#include "filestore/datapath.h"
#include "filestore/store.h"
#include "http/server.h"
#include "logging/logger.h"
#include "middleware/origin.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/open_files.h"

namespace api {

namespace {

// The folder chosen by the last-data-path file (`last`, or the file itself when empty), else the
// default one.
std::string ChooseDataPath(std::string last) {
  if (last.empty()) last = filestore::FileStore::LoadLastDataPath();
  if (!last.empty()) {
    struct stat st;
    if (::stat((last + "/config.json").c_str(), &st) == 0) {
      util::Logf("Found previous data directory: {}", last);
      return last;
    }
  }
  const char* home_env = std::getenv("HOME");
  std::string home = home_env && *home_env ? std::string(home_env) : std::string(1, '.');
  std::string folder = util::JoinPath({home, "Documents", "Quillory"});
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (!util::MakeDirs(folder, 0755)) return "data";
  }
  return folder;
}

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return a == b || (std::filesystem::equivalent(a, b, ec) && !ec);
}

}  // namespace

util::Result<DataFolder> TakeDataFolder() {
  // A data-folder move that was cut short is finished or undone first, with both of its folders
  // held (one that is not there holds nothing yet).
  std::vector<util::FolderLock> held;
  for (const auto& folder : filestore::RecordedMoveFolders()) {
    if (!util::IsDir(folder) || (!held.empty() && SameFolder(held.front().Folder(), folder))) continue;
    auto lock = util::FolderLock::Take(folder);
    if (!lock) return util::Fail(lock.error());
    held.push_back(std::move(*lock));
  }
  DataFolder chosen;
  chosen.path = ChooseDataPath(filestore::SettleDataFolderMove());
  for (auto& lock : held) {
    if (SameFolder(lock.Folder(), chosen.path)) chosen.lock = std::move(lock);
  }
  // The folder that a settled move left is let go, as a data-folder change lets its old one go.
  for (auto& lock : held) lock.ReleaseAndRemove();
  if (!chosen.lock.Held()) {
    if (auto st = util::MakeDirs(chosen.path, 0755); !st)
      return util::Fail(st.error().Wrap("failed to create data directory"));
    auto lock = util::FolderLock::Take(chosen.path);
    if (!lock) return util::Fail(lock.error());
    chosen.lock = std::move(*lock);
  }
  return chosen;
}

util::Result<PreparedApp> Prepare(const StartupSettings& settings) {
  PreparedApp prepared;
  auto folder = TakeDataFolder();
  if (!folder) {
    if (util::FolderLock::IsBusy(folder.error()))
      return util::Fail("Failed to start server: " + folder.error().message);
    return util::Fail("Failed to initialize file store: " + folder.error().message);
  }
  auto store = filestore::FileStore::Open(folder->path, std::move(folder->lock));
  if (!store) return util::Fail("Failed to initialize file store: " + store.error().message);
  std::string data_path = (*store)->GetDataPath();
  filestore::FileStore::SaveLastDataPath(data_path);
  util::Logf("Data directory: {}", data_path);
  prepared.app = App::Open(settings, std::move(*store));
  middleware::SetServerAddress(settings.host);
  middleware::SetTrustedOrigins(settings.trusted_origins);
  prepared.engine = NewRouter(*prepared.app);
  logging::Print("[VectorStore] 全局管理器初始化成功");
  if (auto st = ai::prompts::InitDefaultManagerFromEmbed(); !st) {
    util::Logf("Warning: Failed to initialize template manager: {}", st.error().message);
  }
  return prepared;
}

int Run() {
  LimitAllocatorRetention();
  StartupSettings settings = SettingsFromEnvironment();
  auto app = Prepare(settings);
  if (!app) {
    util::LogLine(app.error().message);
    return 1;
  }
  util::Logf("Open file limit: {}", util::RaiseOpenFileLimit());
  util::Logf("Server starting on port {}...", settings.port);
  uint16_t port = 0;
  const std::string& p = settings.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) {
    util::Logf("Failed to start server: listen tcp: address {}: invalid port", p);
    return 1;
  }
  http::ServerOptions options;
  options.address = settings.host;
  options.port = port;
  http::Server server(*app->engine, options);
  if (auto st = server.Start(); !st) {
    util::Logf("Failed to start server: {}", st.error().message);
    return 1;
  }
  server.Wait();
  server.Stop();
  app->app->Stop();
  return 0;
}

}  // namespace api

#include "api/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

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

std::string ChooseDataPath() {
  // A data-folder move that was cut short is finished or undone first.
  std::string last = filestore::SettleDataFolderMove();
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

util::Result<PreparedApp> Prepare(const StartupSettings& settings) {
  PreparedApp prepared;
  auto store = filestore::FileStore::Open(ChooseDataPath());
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

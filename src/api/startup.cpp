#include "api/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "ai/model_endpoint.h"
#include "ai/prompts/manager.h"
#include "ai/services.h"
#include "ai/vectorstore/manager.h"
#include "api/asset_pipeline.h"
#include "api/memory.h"
#include "api/router.h"
#include "filestore/store.h"
#include "http/server.h"
#include "middleware/origin.h"
#include "util/fileio.h"
#include "util/log.h"

#include "auth/session.h"

namespace api {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

StartupSettings SettingsFromEnvironment() {
  StartupSettings s;
  if (auto v = Env("USER_SERVICE_URL"); !v.empty()) s.user_service_url = v;
  if (auto v = Env("DEFAULT_MODELS_URL"); !v.empty()) s.default_models_url = v;
  if (auto v = Env("HOST"); !v.empty()) s.host = v;
  if (auto v = Env("PORT"); !v.empty()) s.port = v;
  s.trusted_origins = Env("QUILLORY_TRUSTED_ORIGINS");
  return s;
}

std::string ChooseDataPath() {
  std::string last = filestore::FileStore::LoadLastDataPath();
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
  PreparedApp app;
  auto store = filestore::FileStore::Init(ChooseDataPath());
  if (!store) return util::Fail("Failed to initialize file store: " + store.error().message);
  app.store = *store;
  std::string data_path = app.store->GetDataPath();
  filestore::FileStore::SaveLastDataPath(data_path);
  util::Logf("Data directory: {}", data_path);

  auth::InitSession(settings.user_service_url, data_path);
  util::Logf("User service URL: {}", settings.user_service_url);
  if (!settings.default_models_url.empty()) ai::SetDefaultModelEndpoint(settings.default_models_url);

  app.services = std::make_shared<ai::Services>(app.store);
  ai::Services::Install(app.services.get());
  middleware::SetServerAddress(settings.host);
  middleware::SetTrustedOrigins(settings.trusted_origins);
  app.engine = NewRouter();

  InitChapterAssetQueue();
  ai::vectorstore::InitGlobalManager(app.store);
  app.services->AttachVectorStores(ai::vectorstore::GlobalManager());
  if (auto st = ai::prompts::InitDefaultManagerFromEmbed(); !st) {
    util::Logf("Warning: Failed to initialize template manager: {}", st.error().message);
  }
  return app;
}

int Run() {
  LimitAllocatorRetention();
  StartupSettings settings = SettingsFromEnvironment();
  auto app = Prepare(settings);
  if (!app) {
    util::LogLine(app.error().message);
    return 1;
  }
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
  app->services->Stop();
  ai::vectorstore::StopGlobalManager();
  return 0;
}

}  // namespace api

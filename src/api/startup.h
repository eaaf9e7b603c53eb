#pragma once
// Process start-up: the data-folder choice, the store, the last-data-path
// file, the sign-in session, the router, the services of the AI subsystems,
// and the server on its port.
#include <memory>
#include <string>

#include "http/router.h"
#include "util/error.h"

namespace filestore {
class FileStore;
}
namespace ai {
class Services;
}

namespace api {

inline constexpr const char* kDefaultUserServiceURL = "https://user-service.quillory.invalid";

struct StartupSettings {
  std::string user_service_url = kDefaultUserServiceURL;  // USER_SERVICE_URL
  std::string default_models_url;                          // DEFAULT_MODELS_URL; empty: the built-in one
  std::string host = "127.0.0.1";                          // HOST: the address to listen on
  std::string port = "18080";                              // PORT
  // QUILLORY_TRUSTED_ORIGINS: the desktop shell's page origins, comma-separated ("null" allowed)
  std::string trusted_origins;
};

// The settings with the environment's overrides (an empty variable counts as unset).
StartupSettings SettingsFromEnvironment();

// The data folder: the one named in the last-data-path file when it holds "config.json", else
// <home>/Documents/Quillory (created when missing), else "data" when that cannot be created.
std::string ChooseDataPath();

struct PreparedApp {
  filestore::FileStore* store = nullptr;
  std::unique_ptr<http::Engine> engine;
  // The engine's services, installed as the process's; stop them after the server.
  std::shared_ptr<ai::Services> services;
};

// Everything before listening. A failure gives the fatal line's text.
util::Result<PreparedApp> Prepare(const StartupSettings& settings);

// The whole start-up; serves until the process is terminated. Gives 1 after a fatal line.
int Run();

}  // namespace api

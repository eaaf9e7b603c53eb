#pragma once
// The application object: every long-lived part of the back end, built by start-up (tests build
// their own) in this order: the settings read from the environment, the notice hub, the store,
// the sign-in session, the semantic-index manager, and the engine's services with their runtime
// (they use the parts before them). Stop() stops them in reverse; nothing of it outlives it.
// Handlers reach it through the request context (AppOf), which the router's first middleware
// fills.
#include <memory>
#include <string>

#include "api/hooks.h"
#include "util/error.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}
namespace ai {
class Services;
namespace vectorstore {
class Manager;
}
}  // namespace ai
namespace auth {
class AuthSession;
}
namespace http {
class Context;
}
namespace ws {
class Hub;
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

class App {
 public:
  // Opens the store on the folder and builds the rest. A failure gives the fatal line's text.
  static util::Result<std::unique_ptr<App>> Open(StartupSettings settings, const std::string& data_path);
  // Builds the rest over an opened store.
  static std::unique_ptr<App> Open(StartupSettings settings, std::unique_ptr<filestore::FileStore> store);
  ~App();  // Stop()
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const StartupSettings& Settings() const { return settings_; }
  ws::Hub& Hub() const { return *hub_; }
  filestore::FileStore& Store() const { return *store_; }
  ai::vectorstore::Manager& Vectors() const { return *vectors_; }
  ai::Services& Services() const { return *services_; }

  // The sign-in session.
  std::shared_ptr<auth::AuthSession> Session() const;
  // A new session with another user service over the data folder, read from its file (tests).
  void ReplaceSession(const std::string& user_service_url);

  // What a chapter save hands on (api/hooks.h); tests may put recording hooks in place.
  ChapterHooks Hooks() const;
  ChapterHooks SetHooks(ChapterHooks hooks);

  // Cancels the engine's running model calls and joins every background thread (the semantic
  // indexes' queues included). Later model calls fail. Idempotent. The hub's connections close
  // when the application goes.
  void Stop();

 private:
  void gateSessionFile(auth::AuthSession& session) const;
  explicit App(StartupSettings settings);

  StartupSettings settings_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<filestore::FileStore> store_;
  mutable util::Mutex mu_;
  std::shared_ptr<auth::AuthSession> session_ GUARDED_BY(mu_);
  ChapterHooks hooks_ GUARDED_BY(mu_);
  std::unique_ptr<ai::vectorstore::Manager> vectors_;
  std::unique_ptr<ai::Services> services_;
};

// The application serving the request.
App& AppOf(const http::Context& c);

// The data store of the application serving the request.
inline filestore::FileStore& Store(const http::Context& c) { return AppOf(c).Store(); }

}  // namespace api

/*
 * Builds the application from its settings and a store, and takes it down again. Open on a folder
 * opens the store and passes it to the other Open, which adds the session, index manager, services
 * and hooks, each relying on parts made before it. The session and hooks can be swapped while
 * running, so they are copied in and out under mu_; the other parts are set once during Open and
 * read without a lock.
 */
#include "api/app.h"

#include <cstdlib>

#include "ai/services.h"
#include "ai/vectorstore/manager.h"
#include "auth/session.h"
#include "filestore/store.h"
#include "http/context.h"
#include "util/log.h"
#include "ws/hub.h"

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
  // Needs no test for empty, since the default is empty too.
  s.trusted_origins = Env("QUILLORY_TRUSTED_ORIGINS");
  return s;
}

App::App(StartupSettings settings) : settings_(std::move(settings)), hub_(std::make_unique<ws::Hub>()) {}

util::Result<std::unique_ptr<App>> App::Open(StartupSettings settings, const std::string& data_path) {
  auto store = filestore::FileStore::Open(data_path);
  if (!store) return util::Fail("Failed to initialize file store: " + store.error().message);
  return Open(std::move(settings), std::move(*store));
}

std::unique_ptr<App> App::Open(StartupSettings settings, std::unique_ptr<filestore::FileStore> store) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<App> app(new App(std::move(settings)));
  app->store_ = std::move(store);
  const std::string path = app->store_->GetDataPath();

  {
    auto session = auth::NewSession(app->settings_.user_service_url, path);
    app->gateSessionFile(*session);
    util::MutexLock l(app->mu_);
    app->session_ = std::move(session);
  }
  util::Logf("User service URL: {}", app->settings_.user_service_url);
  app->vectors_ = std::make_unique<ai::vectorstore::Manager>(app->store_.get());

  const std::string& endpoint = app->settings_.default_models_url;
  app->services_ = std::make_unique<ai::Services>(app->store_.get(), app->hub_.get(),
                                                  endpoint.empty() ? ai::kBuiltinDefaultModelEndpoint : endpoint);
  // The services got bare pointers to the store, hub and manager. App declares those members
  // before services_, so they are destroyed after it.
  app->services_->AttachVectorStores(app->vectors_.get());
  {
    // Made last, when the parts a hook may reach through the app exist, and before the lock is
    // taken, as mu_ is also locked by Session() and Hooks().
    ChapterHooks hooks = DefaultChapterHooks(*app);
    util::MutexLock l(app->mu_);
    app->hooks_ = std::move(hooks);
  }
  return app;
}

App::~App() { Stop(); }

void App::Stop() {
  // The services stop their threads and the semantic indexes' queues; the hub, made first, closes
  // its connections when it goes, after them.
  if (services_) services_->Stop();
  // Both pointers are tested because an app given up halfway through Open is destroyed, and so
  // stopped, without them.
  if (vectors_) vectors_->Stop();
}

// Returns a shared copy, so a caller's session stays alive if ReplaceSession swaps it out
// meanwhile.
std::shared_ptr<auth::AuthSession> App::Session() const {
  util::MutexLock l(mu_);
  return session_;
}

// The sign-in file is written into the data folder in use, behind the store's writes, so a
// data-folder change waits for a write of it and later writes go to the new folder.
void App::gateSessionFile(auth::AuthSession& session) const {
  // The folder is asked for at each write, inside the hold, and not captured once. The closure
  // keeps a bare store pointer, so it must not run after the store is gone.
  session.SetFolderGate([fs = store_.get()](const std::function<void(const std::string&)>& write) {
    filestore::FileStore::WriteHold writing(*fs);
    write(fs->GetDataPath());
  });
}

void App::ReplaceSession(const std::string& user_service_url) {
  // Built and gated before locking, so callers of Session() do not wait for it and never get an
  // ungated session.
  auto session = auth::NewSession(user_service_url, store_->GetDataPath());
  gateSessionFile(*session);
  util::MutexLock l(mu_);
  session_ = std::move(session);
}

ChapterHooks App::Hooks() const {
  util::MutexLock l(mu_);
  return hooks_;
}

ChapterHooks App::SetHooks(ChapterHooks hooks) {
  util::MutexLock l(mu_);
  ChapterHooks old = std::move(hooks_);
  hooks_ = std::move(hooks);
  return old;
}

// There is no null check: the request context must already hold the app.
App& AppOf(const http::Context& c) { return *static_cast<App*>(c.App()); }

}  // namespace api

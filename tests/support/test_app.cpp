#include "support/test_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/services.h"
#include "api/app.h"
#include "api/router.h"
#include "api/startup.h"
#include "filestore/store.h"
#include "http/server.h"
#include "util/fileio.h"

namespace testing_support {
namespace {

class StopEngineAtEnd : public testing::Environment {
 public:
  void TearDown() override { StopTestAppEngine(); }
};

}  // namespace

void StopTestAppEngine() {
  const TestApp& app = StartTestApp();
  if (app.app) app.app->Stop();
}

OwnApp::OwnApp() {
  api::StartupSettings settings;
  settings.user_service_url = "http://127.0.0.1:9";  // nothing listens there
  auto app = api::App::Open(settings, MakeTempDir("quillory-own-app"));
  if (!app) {
    ADD_FAILURE() << "own app: " << app.error().message;
    return;
  }
  app_ = std::move(*app);
  engine_ = api::NewRouter(*app_);
  server_ = std::make_unique<http::Server>(*engine_, http::ServerOptions{.address = "127.0.0.1", .port = 0});
  if (auto st = server_->Start(); !st) {
    ADD_FAILURE() << "own app: " << st.error().message;
    return;
  }
  port_ = server_->Port();
  base_url_ = "http://127.0.0.1:" + std::to_string(port_);
}

OwnApp::~OwnApp() {
  if (server_) server_->Stop();
  if (app_) app_->Stop();
  server_.reset();
  engine_.reset();
  app_.reset();
}

const TestApp& StartTestApp() {
  static TestApp app;
  static std::once_flag once;
  std::call_once(once, [] {
    app.home = MakeTempDir("quillory-home");
    ::setenv("HOME", app.home.c_str(), 1);
    api::StartupSettings settings;
    settings.user_service_url = "http://127.0.0.1:9";  // nothing listens there
    auto prepared = api::Prepare(settings);
    if (!prepared) {
      std::fprintf(stderr, "test app: %s\n", prepared.error().message.c_str());
      std::abort();
    }
    // Kept for the life of the process like the server (stopped when the test run ends).
    app.app = prepared->app.release();
    app.store = &app.app->Store();
    app.services = &app.app->Services();
    app.data_dir = app.store->GetDataPath();
    // Kept for the life of the process: the server's threads outlive every test.
    app.engine = prepared->engine.release();
    auto* server = new http::Server(*app.engine, http::ServerOptions{.address = "127.0.0.1", .port = 0});
    if (auto st = server->Start(); !st) {
      std::fprintf(stderr, "test app: %s\n", st.error().message.c_str());
      std::abort();
    }
    app.server = server;
    app.port = server->Port();
    app.host = "127.0.0.1:" + std::to_string(app.port);
    app.base_url = "http://" + app.host;
    // The engine's background threads (stream transfers, call-log writers) are cancelled and
    // joined when the test program's run ends, before the process's static objects go.
    testing::AddGlobalTestEnvironment(new StopEngineAtEnd());
  });
  return app;
}

}  // namespace testing_support

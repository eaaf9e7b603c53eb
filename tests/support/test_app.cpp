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
  if (app.services) app.services->Stop();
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
    app.store = prepared->store;
    // Kept for the life of the process like the server.
    static std::shared_ptr<ai::Services> services = prepared->services;
    app.services = services.get();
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

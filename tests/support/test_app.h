#pragma once
// The whole application inside the test process, started once per process:
// a temporary home and data folder, the real router, and a real server on
// 127.0.0.1 with an ephemeral port. API tests talk HTTP to `base_url`.
#include <cstdint>
#include <memory>
#include <string>

#include "support/capture.h"

namespace filestore {
class FileStore;
}
namespace ai {
class Services;
}
namespace api {
class App;
}
namespace http {
class Engine;
class Server;
}

namespace testing_support {

struct TestApp {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string host;      // "127.0.0.1:<port>", the Host header the server sees
  uint16_t port = 0;
  std::string home;      // the temporary home folder (HOME points there)
  std::string data_dir;  // the store's data folder
  api::App* app = nullptr;  // the application object of this test program
  filestore::FileStore* store = nullptr;  // its store
  http::Engine* engine = nullptr;
  http::Server* server = nullptr;  // running for the life of the process
  ai::Services* services = nullptr;  // its engine's services
};

// Starts the application on first call (aborting the test program when it cannot start) and
// gives the same application to every later call.
const TestApp& StartTestApp();

// An application of a test's own over a fresh data folder, served on 127.0.0.1 at an ephemeral
// port until it goes (the server first, then the application). The process's HOME is left as it is.
class OwnApp {
 public:
  OwnApp();
  ~OwnApp();
  OwnApp(const OwnApp&) = delete;
  OwnApp& operator=(const OwnApp&) = delete;

  api::App& App() const { return *app_; }
  const std::string& BaseURL() const { return base_url_; }
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<api::App> app_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
  std::string base_url_;
  uint16_t port_ = 0;
};

// Cancels the engine's running model calls and joins its background threads (done by itself when
// a test program's run ends; programs without a test run, such as benchmarks, call it before they
// return). Later model calls fail.
void StopTestAppEngine();

}  // namespace testing_support

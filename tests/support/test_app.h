#pragma once
// The whole application inside the test process, started once per process:
// a temporary home and data folder, the real router, and a real server on
// 127.0.0.1 with an ephemeral port. API tests talk HTTP to `base_url`.
#include <cstdint>
#include <string>

#include "support/capture.h"

namespace filestore {
class FileStore;
}
namespace ai {
class Services;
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
  filestore::FileStore* store = nullptr;
  http::Engine* engine = nullptr;
  http::Server* server = nullptr;  // running for the life of the process
  ai::Services* services = nullptr;  // the engine's services, installed as the process's
};

// Starts the application on first call (aborting the test program when it cannot start) and
// gives the same application to every later call.
const TestApp& StartTestApp();

// Cancels the engine's running model calls and joins its background threads (done by itself when
// a test program's run ends; programs without a test run, such as benchmarks, call it before they
// return). Later model calls fail.
void StopTestAppEngine();

}  // namespace testing_support

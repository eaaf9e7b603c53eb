// Front-end files: which folder is served, which file answers which path, and
// that no path leads out of the folder.
#include "web/static.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "middleware/origin.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

// Records what a handler sends so a test can read it after the request. A second Send overwrites
// the first, and a status still at 0 means that none came.
struct FakeResponder : http::Responder {
  int status = 0;
  http::HeaderList headers;
  std::string body;
  void Send(int s, const http::HeaderList& h, std::string b) override {
    status = s;
    headers = h;
    body = std::move(b);
  }
  std::shared_ptr<http::Stream> StartStream(int, const http::HeaderList&) override { return nullptr; }
  std::shared_ptr<http::WebSocket> Upgrade(const http::HeaderList&, http::WebSocketHandlers) override {
    return nullptr;
  }
};

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

// Runs one request through the engine without a socket. The path goes in exactly as written, with
// no parsing or clean-up on the way, so "/../secret.txt" reaches the engine with its dots. The
// responder is read as soon as ServeHTTP returns, so the answer must have been sent by then. A
// missing Content-Type reads as "".
Answer serve(http::Engine& engine, const std::string& path, const std::string& method = "GET") {
  http::Request r;
  r.method = method;
  r.path = r.raw_path = path;
  auto responder = std::make_shared<FakeResponder>();
  http::Context ctx(std::move(r), responder);
  engine.ServeHTTP(ctx);
  return {responder->status, responder->headers.Get("Content-Type").value_or(""), responder->body};
}

// Replaces a file that is already there. The stream is a temporary, so it is flushed and closed at
// the end of the statement and the next line can rely on the data being on disk.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}


// A dist folder with a page, scripts, a sub-folder, links in and out, and a
// secret beside it.
class StaticFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dist_ = root_ / "dist";
    writeFile(root_ / "secret.txt", "SECRET");
    writeFile(dist_ / "index.html", "<html>index</html>");
    writeFile(dist_ / "app.js", "console.log(1)");
    writeFile(dist_ / "assets" / "logo.svg", "<svg/>");
    writeFile(dist_ / "assets" / "style.css", "body{}");
    writeFile(dist_ / "module.wasm", "wasm");
    writeFile(dist_ / "data.qqq", "blob");
    writeFile(dist_ / "noext", "raw");
    // Three kinds of link: out.txt leads straight to a file outside the folder, "up" makes a whole
    // outer folder reachable as /up/..., and in.js stays inside, so it must still be served.
    fs::create_symlink(root_ / "secret.txt", dist_ / "out.txt");
    fs::create_symlink(root_, dist_ / "up");
    fs::create_symlink(dist_ / "app.js", dist_ / "in.js");
    // Installed as the fallback for paths without a route, so a route that a test adds later still
    // answers first.
    engine_.NoRoute(web::serveStaticFiles(dist_.string()));
  }
  // Must stay above root_: members are initialised in the order of declaration, and root_ takes
  // its value from tmp_.
  testing_support::TempDir tmp_{"web-test"};
  const fs::path root_{tmp_.path()};
  fs::path dist_;
  http::Engine engine_{http::EngineOptions{.request_logger = false, .recovery = true}};
};

// A refused path gets status 200 with the index page, so the status alone would not reveal a leak.
// The comparison of the body is what shows that "SECRET" was not sent.
TEST_F(StaticFilesTest, Answers) {
  const std::string index = "<html>index</html>";
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, html, index},
      {"/index.html", 200, html, index},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/module.wasm", 200, "application/wasm", "wasm"},
      {"/data.qqq", 200, "application/octet-stream", "blob"},
      {"/noext", 200, "application/octet-stream", "raw"},
      {"/in.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      // Page routes of the front end and anything that is not a file give the page.
      {"/novels/42/chapters", 200, html, index},
      {"/api", 200, html, index},
      {"/assets", 200, html, index},
      {"/assets/", 200, html, index},
      {"//app.js", 200, html, index},
      {"/./app.js", 200, html, index},
      // Nothing outside the folder is ever read.
      {"/../secret.txt", 200, html, index},
      {"/assets/../../secret.txt", 200, html, index},
      {"/out.txt", 200, html, index},
      {"/up/secret.txt", 200, html, index},
      {"/api/nothing", 404, "application/json; charset=utf-8", R"({"code":404,"message":"not found"})"},
      {"/api/", 404, "application/json; charset=utf-8", R"({"code":404,"message":"not found"})"},
  };
  for (const auto& tc : cases) {
    auto a = serve(engine_, tc.path);
    EXPECT_EQ(a.status, tc.status) << tc.path;
    EXPECT_EQ(a.content_type, tc.content_type) << tc.path;
    EXPECT_EQ(a.body, tc.body) << tc.path;
  }
  // Every method alike.
  EXPECT_EQ(serve(engine_, "/app.js", "POST").body, "console.log(1)");
}

TEST_F(StaticFilesTest, OnlyTheBackEndAndTrustedPagesMayFrameThePages) {
  middleware::SetTrustedOrigins("tauri://localhost, file://, null, app://quillory/, bad origin;script-src *");
  engine_.GET("/api/novels", [](http::Context& c) { c.JSON(200, R"({"code":0,"data":[]})"); });
  const std::string policy =
      "frame-ancestors 'self' http://localhost:* http://127.0.0.1:* http://[::1]:* https://localhost:* "
      "https://127.0.0.1:* https://[::1]:* tauri://localhost file: app://quillory";
  struct Case {
    std::string path;
    bool page;  // served from the folder: carries the frame rules
  };
  const Case cases[] = {
      {"/", true},
      {"/app.js", true},
      {"/novels/42/chapters", true},  // the index page for a page route
      {"/api/novels", false},         // an API answer stays as it is
      {"/api/nothing", false},
  };
  // Builds the request by hand because serve() drops the headers, which are what is checked here.
  for (const auto& tc : cases) {
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = tc.path;
    auto responder = std::make_shared<FakeResponder>();
    http::Context ctx(std::move(r), responder);
    engine_.ServeHTTP(ctx);
    EXPECT_EQ(responder->headers.Get("Content-Security-Policy").value_or(""), tc.page ? policy : "")
        << tc.path;
    // Browsers that know frame-ancestors ignore this header; it covers those that don't.
    EXPECT_EQ(responder->headers.Get("X-Frame-Options").value_or(""), tc.page ? "SAMEORIGIN" : "") << tc.path;
  }
  // The list belongs to the process, not to the engine, so it is emptied to keep it from reaching
  // later tests.
  middleware::SetTrustedOrigins("");
}

TEST_F(StaticFilesTest, MissingIndexIsAServerError) {
  fs::remove(dist_ / "index.html");
  auto a = serve(engine_, "/novels/1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "index.html not found");
  // Only answers that fall back to the page need index.html; a file that exists is still served.
  EXPECT_EQ(serve(engine_, "/app.js").status, 200);
  // A rebuilt front end is served at once.
  writeFile(dist_ / "index.html", "new");
  EXPECT_EQ(serve(engine_, "/").body, "new");
}

// Works from the last choice to the first, with each new folder taking over from the one before:
// work/frontend/dist, then app/dist, then dist, the latter two next to bin. The steps therefore
// depend on their order.
TEST(ResolveDistTest, SearchOrder) {
  testing_support::TempDir tmp("web-test");
  const fs::path b = tmp.path();
  // No such file is created; only the path matters, and its grandparent is b.
  const std::string exe = (b / "bin" / "server").string();
  fs::create_directories(b / "bin");
  fs::create_directories(b / "work" / "backend");

  // Neither beside the executable: the working folder decides, without checking.
  EXPECT_EQ(web::resolveElectronDist(exe, (b / "work").string()),
            (b / "work" / "frontend" / "dist").string());
  // Started in work/backend, the search gives the same folder as from work: frontend lies beside
  // backend, not under it.
  EXPECT_EQ(web::resolveElectronDist(exe, (b / "work" / "backend").string()),
            (b / "work" / "frontend" / "dist").string());
  EXPECT_EQ(web::resolveElectronDist(std::nullopt, "."), "frontend/dist");

  fs::create_directories(b / "app" / "dist");
  EXPECT_EQ(web::resolveElectronDist(exe, (b / "work").string()), (b / "app" / "dist").string());
  // A file named dist is not the folder.
  writeFile(b / "dist", "x");
  EXPECT_EQ(web::resolveElectronDist(exe, (b / "work").string()), (b / "app" / "dist").string());
  // The file has to go first, as create_directories fails where a plain file has the name.
  fs::remove(b / "dist");
  fs::create_directories(b / "dist");
  EXPECT_EQ(web::resolveElectronDist(exe, (b / "work").string()), (b / "dist").string());
  // Without a known executable the folders beside it are not looked at.
  EXPECT_EQ(web::resolveElectronDist(std::nullopt, (b / "work").string()),
            (b / "work" / "frontend" / "dist").string());
}

// The process's own search: run from a working folder that has (or lacks) the
// front end.
class SetupTest : public testing::Test {
 protected:
  // The working folder is shared by the whole process. Without the restore, the next test would
  // start in this one's temporary folder.
  void SetUp() override { old_ = fs::current_path(); }
  void TearDown() override { fs::current_path(old_); }
  fs::path old_;
};

TEST_F(SetupTest, WithoutAFolderNothingIsInstalled) {
  testing_support::TempDir tmp("web-test");
  fs::current_path(tmp.path());
  http::Engine engine(http::EngineOptions{.request_logger = false, .recovery = true});
  testing::internal::CaptureStderr();
  web::SetupStaticFiles(engine);
  std::string err = testing::internal::GetCapturedStderr();
  // Built from current_path() and not from tmp.path(), because the system may report the same
  // folder under another spelling, for instance with links resolved.
  const std::string want = "[electron] frontend dist not found at " +
                           (fs::current_path() / "frontend" / "dist").string() +
                           ", static file serving disabled";
  EXPECT_NE(err.find(want), std::string::npos) << err;
  auto a = serve(engine, "/api/nothing");
  EXPECT_EQ(a.status, 404);
  // This plain text is the engine's own 404. The static handler would have answered this path with
  // JSON, so the body shows that it was not installed.
  EXPECT_EQ(a.body, "404 page not found");
}

TEST_F(SetupTest, WithAFolderItIsServed) {
  testing_support::TempDir tmp("web-test");
  writeFile(fs::path(tmp.path()) / "frontend" / "dist" / "index.html", "page");
  fs::current_path(tmp.path());
  http::Engine engine(http::EngineOptions{.request_logger = false, .recovery = true});
  testing::internal::CaptureStderr();
  web::SetupStaticFiles(engine);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string want =
      "[electron] serving static files from " + (fs::current_path() / "frontend" / "dist").string();
  EXPECT_NE(err.find(want), std::string::npos) << err;
  // No file is called x, so the index page answers.
  EXPECT_EQ(serve(engine, "/x").body, "page");
  EXPECT_EQ(serve(engine, "/api/x").status, 404);
}

}  // namespace

// The route table as the front end meets it: the real router on a real server.
#include "api/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "auth/session.h"
#include "http/server.h"
#include "middleware/errors.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/test_app.h"
#include "support/ws_client.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"

namespace {

using testing_support::HttpClient;

// The name must be passed in lower case, since the map is searched with it as given. A missing
// header and one sent empty both come back as "", so a test that expects "" means the header
// carries no value.
template <class R>
std::string Header(const R& r, const std::string& lower_name) {
  auto it = r.headers.find(lower_name);
  return it == r.headers.end() ? std::string() : it->second;
}

// The real router with a few probe routes added, on a server of its own.
class ProbeServer {
 public:
  // The router is built on the process-wide test app, so a probe shares that app's sign-in session
  // with other tests, while its engine, server and port are its own. The order matters: routes are
  // added to the engine before a server is started on it.
  ProbeServer() : engine_(api::NewRouter(*testing_support::StartTestApp().app)) {
    engine_->GET("/api/probe/not-found", [](http::Context& c) { middleware::WriteNotFoundError(c, "章节", "c9"); });
    // RequireAuth stands before both handlers of this group. The handlers can only answer 200, so
    // a 403 on this path comes from something that ran before them.
    http::RouterGroup login = engine_->Group("/api", {api::RequireAuth});
    login.GET("/probe/login", [](http::Context& c) { c.JSON(200, R"({"code":0})"); });
    login.POST("/probe/login", [](http::Context& c) { c.JSON(200, R"({"code":0})"); });
    server_ = std::make_unique<http::Server>(*engine_, http::ServerOptions{.address = "127.0.0.1", .port = 0});
    auto st = server_->Start();
    // A constructor cannot use ASSERT, which returns from its function. A failed start is
    // therefore only recorded, and the test body still runs.
    EXPECT_TRUE(st.has_value());
    // Port 0 asks the system for a free port, so the real number is known only after Start.
    base_url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::unique_ptr<http::Engine> engine_;
  // Declared after engine_ and so destroyed before it: the server was built on *engine_ and must
  // be gone first. Keep this order of members.
  std::unique_ptr<http::Server> server_;
  std::string base_url_;
};

// The body is compared as one string, so the order of the fields and the version number are fixed
// too. A new version number has to be changed here as well.
TEST(Router, HealthAnswersWithRequestId) {
  HttpClient client(testing_support::StartTestApp().base_url);
  auto r = client.Get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"message":"ok","data":{"status":"running","version":"1.0.5"}})");
  EXPECT_TRUE(util::LooksLikeUUID(Header(r, "x-request-id"))) << Header(r, "x-request-id");
}

// GET is redirected with 301 and POST with 307, because 307 obliges the client to repeat the same
// method and body, while after a 301 many clients turn a POST into a GET. The client here must not
// follow redirects, or the first answer could not be checked.
TEST(Router, TrailingSlashRedirectsWithoutRequestIdOrEntry) {
  ProbeServer probe;
  HttpClient client(probe.BaseURL());
  testing_support::StderrCapture cap;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  } cases[] = {{"GET", "/health/", 301, "/health"}, {"POST", "/api/probe/login/", 307, "/api/probe/login"}};
  for (const auto& c : cases) {
    auto r = client.Request(c.method, c.path, "", {});
    EXPECT_EQ(r.status, c.status) << c.method;
    EXPECT_EQ(Header(r, "location"), c.location) << c.method;
    EXPECT_EQ(Header(r, "x-request-id"), "") << c.method;
  }
  // The entry of an earlier test's request may still arrive (it is written after its answer): only
  // these paths must have none.
  for (const auto& c : cases) {
    // The closing quote makes the match exact: for the first case the text sought is
    // "path":"/health/", which an entry for /health does not contain.
    EXPECT_EQ(cap.Text().find(std::string(R"("path":")") + c.path + '"'), std::string::npos) << cap.Text();
  }
}

// A known path with a method it has no route for gets the same 404 as an unknown path, not a 405.
// Unlike a trailing-slash redirect, these answers do carry a request id.
TEST(Router, UnmatchedPathsWithoutFrontEndGetThePlain404) {
  HttpClient client(testing_support::StartTestApp().base_url);
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/api/no-such-route"}, {"PATCH", "/health"}, {"DELETE", "/health"}, {"GET", "/index.html"}};
  for (const auto& c : cases) {
    auto r = client.Request(c.method, c.path, "", {});
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "404 page not found") << c.method << " " << c.path;
    EXPECT_TRUE(util::LooksLikeUUID(Header(r, "x-request-id"))) << c.method << " " << c.path;
  }
}

// One id is followed through three places: the response header, the request_id of the JSON body,
// and the log entry. The capture has to exist before the request is sent, or the entry could be
// written where the test does not see it.
TEST(Router, StructuredReplyLogEntryAndHeaderShareTheRequestId) {
  ProbeServer probe;
  HttpClient client(probe.BaseURL());
  testing_support::StderrCapture cap;
  auto r = client.Get("/api/probe/not-found");
  EXPECT_EQ(r.status, 404);
  auto body = util::json::Parse(r.body);
  ASSERT_TRUE(body.has_value()) << r.body;
  std::string id = Header(r, "x-request-id");
  ASSERT_TRUE(util::LooksLikeUUID(id));
  EXPECT_EQ((*body)["request_id"], id);
  // The message is made from the resource name the probe handler passes, "章节"; the id "c9" does
  // not show in it.
  EXPECT_EQ((*body)["message"], "章节不存在");
  // The entry is written once the handler has returned, which may be just after the answer left.
  std::string want = R"("request_id":")" + id + R"(","service":"backend-api")";
  std::string log = cap.Text();
  // Waits at most 1500 × 20 ms, which is 30 seconds, and stops at the first copy of the log that
  // holds the entry. The check after the loop decides, so running out of time fails the test with
  // the log printed.
  for (int i = 0; i < 1500 && log.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = cap.Text();
  }
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find(R"("path":"/api/probe/not-found")"), std::string::npos) << log;
}

TEST(Router, LoginRoutesAnswer403WhenNobodyIsSignedIn) {
  ProbeServer probe;
  // Other tests of this program may have signed in through the process-wide session.
  if (auto session = testing_support::StartTestApp().app->Session(); session && session->IsLoggedIn()) session->Logout();
  HttpClient client(probe.BaseURL());
  // The requests carry no Origin header and still reach the login check: the body says
  // "authentication required", not "origin not allowed".
  for (const char* method : {"GET", "POST"}) {
    auto r = client.Request(method, "/api/probe/login", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, R"({"code":403,"message":"authentication required"})") << method;
  }
}

// The login message serves as a marker here. A request that got as far as the route's own check
// would answer with it, so a different 403 body shows that the origin was refused earlier.
TEST(Router, UntrustedOriginCannotChangeData) {
  ProbeServer probe;
  HttpClient client(probe.BaseURL());
  auto refused = client.Request("POST", "/api/probe/login", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  // Without this header a browser does not let the calling page read the reply.
  EXPECT_EQ(Header(refused, "access-control-allow-origin"), "");
  EXPECT_NE(refused.body, R"({"code":403,"message":"authentication required"})") << "refused before the route";
  // Reads too: a sandboxed frame of any site sends "null", and a read can call the writer's provider.
  for (const char* origin : {"null", "https://evil.example"}) {
    auto read = client.Request("GET", "/api/probe/login", "", {{"Origin", origin}});
    EXPECT_EQ(read.status, 403) << origin;
    EXPECT_EQ(read.body, R"({"code":403,"message":"origin not allowed"})") << origin;
  }

  // The probe adds only GET and POST for this path, so the 204 does not come from a probe handler.
  // The allowed origin is sent back by name, not as "*", and no request id is set on a preflight
  // answer.
  auto preflight = client.Request("OPTIONS", "/api/probe/login", "",
                                  {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(Header(preflight, "access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(Header(preflight, "x-request-id"), "");
}

// A page of a domain that resolves to 127.0.0.1 sends its own domain as Host (and Origin): it is
// refused before any route, the websocket included; Host names of this machine pass.
TEST(Router, HostThatIsNotThisMachineIsRefused) {
  // The cases cover a foreign name with another port, with the server's port and with none, and a
  // name that merely begins with "localhost". An unknown route under a foreign host gives 403, not
  // 404, so the host is judged before the route is looked up. Names of this machine pass with or
  // without a port.
  const auto& app = testing_support::StartTestApp();
  HttpClient client(app.base_url);
  const std::string port = std::to_string(app.port);
  const std::string refused = R"({"code":403,"message":"host not allowed"})";
  struct Case {
    std::string method;
    std::string path;
    std::string host;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"GET", "/api/novels", "evil.example:18080", "", false},
      {"GET", "/api/novels", "evil.example:" + port, "http://evil.example:" + port, false},
      {"POST", "/api/novels", "evil.example:" + port, "http://evil.example:" + port, false},
      {"GET", "/health", "evil.example", "", false},
      {"GET", "/api/no-such-route", "localhost.evil.example:" + port, "", false},
      {"GET", "/api/novels", "localhost:" + port, "", true},
      {"GET", "/api/novels", "[::1]:" + port, "http://[::1]:" + port, true},
      {"GET", "/api/novels", "127.0.0.1", "", true},
  };
  for (const auto& c : cases) {
    testing_support::Headers headers = {{"Host", c.host}, {"Content-Type", "application/json"}};
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    // The client connects to the same server in each case and only the Host header changes, so
    // [::1] passes on what the header says. The JSON body goes along with GET too, where it has no
    // effect on the expected answer.
    auto r = client.Request(c.method, c.path, R"({"title":"rebound"})", headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.host << " " << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << c.host;
      EXPECT_EQ(r.body, refused) << c.host;
      EXPECT_EQ(Header(r, "access-control-allow-origin"), "") << c.host;
    }
  }

  // An Origin that agrees with a foreign Host does not help, and neither does leaving Origin out.
  struct WsCase {
    std::string host;
    std::string origin;
    int status;
  } ws_cases[] = {
      {"evil.example:" + port, "http://evil.example:" + port, 403},
      {"evil.example:" + port, "", 403},
      {"localhost:" + port, "http://localhost:" + port, 101},
  };
  for (const auto& c : ws_cases) {
    testing_support::WsClient ws;
    testing_support::WsConnectOptions opts;
    opts.host_header = c.host;
    opts.origin = c.origin;
    // A successful upgrade is counted as 101, the status of a completed websocket handshake, so
    // accepted and refused connections can be compared in one number.
    int status = ws.Connect("127.0.0.1", app.port, "/api/ws?novel_id=n", opts) ? 101 : ws.RefusedStatus();
    EXPECT_EQ(status, c.status) << c.host << " " << ws.Error();
    if (status == 101) ws.Close();
  }
}

// With the front end's files next to the working folder, unknown API paths answer JSON.
TEST(Router, UnmatchedApiPathWithFrontEndAnswersJson404) {
  std::string dir = testing_support::MakeTempDir("quillory-frontend");
  ASSERT_TRUE(util::MakeDirs(dir + "/frontend/dist"));
  ASSERT_TRUE(util::WriteFileAtomic(dir + "/frontend/dist/index.html", "<html>app</html>"));
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The working folder belongs to the whole process, so it is switched only while the router is
  // built. No ASSERT stands between the two chdir calls, since one that failed there would leave
  // later tests in the temporary folder.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  auto engine = api::NewRouter(*testing_support::StartTestApp().app);
  ASSERT_EQ(::chdir(old_cwd), 0);
  // Declared after engine, so it is destroyed first when the test ends.
  http::Server server(*engine, http::ServerOptions{.address = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client("http://127.0.0.1:" + std::to_string(server.Port()));

  auto api404 = client.Get("/api/no-such-route");
  EXPECT_EQ(api404.status, 404);
  EXPECT_EQ(api404.body, R"({"code":404,"message":"not found"})");
  EXPECT_TRUE(util::LooksLikeUUID(Header(api404, "x-request-id")));
  auto patch = client.Request("PATCH", "/api/no-such-route", "", {});
  EXPECT_EQ(patch.status, 404);
  // A path outside /api that matches no route gets index.html with 200, so that the front end can
  // handle its own addresses. The folder has been switched back by now, so serving the page must
  // not depend on the current working folder.
  auto page = client.Get("/novels/123/edit");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>app</html>");
}

}  // namespace

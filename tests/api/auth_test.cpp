// The account routes, the relays and the update check, over HTTP against the
// application in the test process and a fake user service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "api/router.h"
#include "auth/http_client.h"
#include "auth/session.h"
#include "http/router.h"
#include "filestore/datapath.h"
#include "filestore/store.h"
#include "support/capture.h"
#include "support/fake_user_service.h"
#include "support/test_app.h"
#include "util/fileio.h"
#include "util/json.h"
#include "api/app.h"
#include "ws/hub.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::FakeReply;
using testing_support::FakeUserService;

// It sits in secrets_ from the start of each test, so answers and the log are searched for it. It
// has to stay a string that would not turn up by chance.
const std::string kPassword = "pw-route-secret";

FakeReply Json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A login-required route of this test, registered once on the application's engine.
void AddProbeRoute(const testing_support::TestApp& app) {
  // The engine is shared by all tests of the process while SetUp runs for each of them, so the
  // route must be added a single time. As it stands behind RequireAuth, its 403 or 200 tells
  // whether the application counts as signed in.
  static std::once_flag once;
  std::call_once(once, [&] {
    http::RouterGroup login = app.engine->Group("/api", {api::RequireAuth});
    login.GET("/auth-test-probe", [](http::Context& c) { c.JSON(200, R"({"code":0,"message":"open"})"); });
  });
}

// The application is shared, so every test gives it a session tied to its own fake user service
// and hands it back signed out. Passwords and tokens in secrets_ are looked for in each answer by
// Call and in the log by TearDown.
class AuthRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The update check honours proxy settings; this test's services are all on loopback.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 0);
    app_ = &testing_support::StartTestApp();
    AddProbeRoute(*app_);
    // The process-wide session now talks to this test's fake service.
    testing_support::StartTestApp().app->ReplaceSession(svc_.BaseURL());
    // Done after ReplaceSession because the setting is made on the session object now in use.
    // Without a pause, tests in which the service fails do not wait between attempts.
    testing_support::StartTestApp().app->Session()->SetRetryPauseMillis(0);
    log_ = std::make_unique<testing_support::StderrCapture>();
  }
  void TearDown() override {
    // No line of the process log carries a password or a token.
    std::string log = log_->Text();
    // The text had to be copied before this, because the capture is gone afterwards. What the
    // sign-out below writes is not part of the searched text.
    log_.reset();
    for (const auto& secret : secrets_) EXPECT_THAT(log, Not(HasSubstr(secret)));
    // Signing out comes before the session is replaced, so that the sign-in of this test is ended
    // by the session that holds it. The next test expects to start signed out.
    if (auto s = testing_support::StartTestApp().app->Session()) s->Logout();
    // svc_ is destroyed with the fixture, so the shared session must not keep its address. It gets
    // one where nothing is expected to listen.
    testing_support::StartTestApp().app->ReplaceSession(unreachable_);
  }

  auth::ServiceResponse Call(const std::string& method, const std::string& path, std::string body = {},
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    static const auth::HttpClient client(auth::ClientOptions{.total_timeout_ms = 30000});
    auth::HttpRequest r;
    r.method = method;
    r.url = app_->base_url + path;
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    // A body passed along with a GET is dropped without a word.
    if (method != "GET") r.body = std::move(body);
    auto resp = client.Do(r);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    // A failed transfer marks the test as failed and gives back a default answer, so the caller's
    // own checks go on without touching a missing result.
    auto out = resp.value_or(auth::ServiceResponse{});
    // A token must be in secrets_ before the request whose answer could show it; added later, it
    // would escape this check.
    for (const auto& secret : secrets_) EXPECT_THAT(out.body, Not(HasSubstr(secret))) << method << " " << path;
    return out;
  }
  static util::json::Value Body(const auth::ServiceResponse& r) {
    auto v = util::json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(nullptr);
  }

  // `expires_in` is counted in seconds and chooses the state of the token: 3600 is used as it is,
  // 60 or 120 is close enough to its end to be refreshed, and a negative value has already
  // expired.
  void SignIn(long long expires_in, const std::string& access = "acc-r1", const std::string& refresh = "ref-r1") {
    secrets_.insert(secrets_.end(), {access, refresh});
    svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer(access, refresh, expires_in)));
    auto r = Call("POST", "/api/auth/login", R"({"username":"writer","password":")" + kPassword + "\"}");
    // A failed ASSERT leaves only this helper, and the calling test goes on, so its later failures
    // may just follow from this one.
    ASSERT_EQ(r.status, 200) << r.body;
    // Later counts start from zero: neither this login nor anything sent before it is included.
    svc_.ClearRequests();
  }
  std::string SessionFile() const { return app_->data_dir + "/auth_session.json"; }

  const testing_support::TestApp* app_ = nullptr;
  std::unique_ptr<testing_support::StderrCapture> log_;
  FakeUserService svc_;
  // The port is picked when the fixture is built, for tests that need a service that cannot be
  // reached.
  std::string unreachable_ = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  std::vector<std::string> secrets_ = {kPassword};
};

TEST_F(AuthRoutesTest, LoginStatusAndLogout) {
  auto before = Body(Call("GET", "/api/auth/status"));
  EXPECT_EQ(before["data"]["logged_in"], false);
  EXPECT_TRUE(before["data"]["user"].is_null());
  // The closed state is checked first, so that the 200 after the login below really comes from
  // signing in.
  EXPECT_EQ(Call("GET", "/api/auth-test-probe").status, 403);

  // SignIn is not used here because the login answer and the request behind it are themselves
  // under test. The tokens therefore have to be listed by hand.
  secrets_.insert(secrets_.end(), {"acc-r1", "ref-r1"});
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-r1", "ref-r1", 3600)));
  auto login = Call("POST", "/api/auth/login", R"({"username":"writer","password":")" + kPassword + "\"}");
  ASSERT_EQ(login.status, 200) << login.body;
  // The answer holds the user alone. The tokens stay with the application, and Call would fail the
  // test if one of them showed up.
  EXPECT_EQ(login.body, R"({"code":0,"data":)" + FakeUserService::UserJSON("writer", "u-1") + "}");
  // Although hidden from answers and log, the password has to reach the user service unchanged.
  EXPECT_EQ(svc_.Requests("/api/v1/auth/login").at(0).JSONField("password"), kPassword);
  EXPECT_TRUE(util::PathExists(SessionFile()));

  auto status = Body(Call("GET", "/api/auth/status"));
  EXPECT_EQ(status["code"], 0);
  EXPECT_EQ(status["data"]["logged_in"], true);
  EXPECT_EQ(status["data"]["user"]["username"], "writer");
  // The login-required routes open.
  auto probe = Call("GET", "/api/auth-test-probe");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, R"({"code":0,"message":"open"})");

  svc_.Reply("POST", "/api/v1/auth/logout", Json(R"({"code":0})"));
  for (int i = 0; i < 2; ++i) {  // the second time signed out already
    auto out = Call("POST", "/api/auth/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"code":0,"message":"ok"})");
  }
  // Two sign-outs, one call: the second is answered "ok" without asking the service, since there
  // is no session left to end.
  EXPECT_EQ(svc_.Count("/api/v1/auth/logout"), 1u);
  EXPECT_FALSE(util::PathExists(SessionFile()));
  EXPECT_EQ(Body(Call("GET", "/api/auth/status"))["data"]["logged_in"], false);
  EXPECT_EQ(Call("GET", "/api/auth-test-probe").status, 403);
}

TEST_F(AuthRoutesTest, LoginRefusedAnswers401WithTheServiceMessage) {
  // The service's message is passed on as it is, but its code 1001 becomes -1 and an error_code is
  // added.
  svc_.Reply("POST", "/api/v1/auth/login", Json(R"({"code":1001,"message":"用户名或密码错误"})", 401));
  auto r = Call("POST", "/api/auth/login", R"({"username":"writer","password":")" + kPassword + "\"}");
  EXPECT_EQ(r.status, 401);
  auto b = Body(r);
  EXPECT_EQ(b["code"], -1);
  EXPECT_EQ(b["message"], "用户名或密码错误");
  EXPECT_EQ(b["error_code"], "AUTH_FAILED");
}

TEST_F(AuthRoutesTest, BindingFailuresMakeNoCall) {
  // An empty text counts as missing, and a body that is cut short, of the wrong type or empty is
  // refused in the same way. The first register case lacks only the email.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/auth/login", R"({"username":"writer","password":""})"},
      {"/api/auth/login", R"({"password":")" + kPassword + "\"}"},
      {"/api/auth/login", R"({"username":"writer","password":")" + kPassword},  // cut short
      {"/api/auth/login", R"({"username":"writer","password":12345678})"},
      {"/api/auth/login", "[]"},
      {"/api/auth/register", R"({"username":"writer","password":")" + kPassword + "\"}"},
      {"/api/auth/register", ""},
  };
  // A binding error could quote the value it refuses. Listing the numeric password makes Call
  // check that the message does not.
  secrets_.push_back("12345678");
  for (const auto& c : cases) {
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto b = Body(r);
    EXPECT_EQ(b["error_code"], "BIZ_INVALID_REQUEST") << c.body;
    EXPECT_FALSE(b["message"].get<std::string>().empty()) << c.body;
  }
  // One check for all cases: a refused body must not reach the user service.
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

TEST_F(AuthRoutesTest, Register) {
  svc_.Reply("POST", "/api/v1/auth/register",
             Json(R"({"code":0,"message":"ok","data":)" + FakeUserService::UserJSON("newbie", "u-7") + "}", 201));
  // The service's own message "ok" is not passed on, only its 201 and the data.
  auto r = Call("POST", "/api/auth/register",
                R"({"username":"newbie","email":"n@example.com","password":")" + kPassword + "\"}");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"code":0,"data":)" + FakeUserService::UserJSON("newbie", "u-7") + "}");
  // Registering does not sign the new user in.
  EXPECT_EQ(Body(Call("GET", "/api/auth/status"))["data"]["logged_in"], false);

  // Refused, and unreachable: both 409 with the same text.
  svc_.Reply("POST", "/api/v1/auth/register", Json(R"({"code":409,"message":"用户名已存在"})", 409));
  // The reachable round has to come first, because the replaced session stays in place for the
  // rest of the test. The second round shows that a client cannot tell a taken name from a service
  // that is down.
  for (bool reachable : {true, false}) {
    if (!reachable) testing_support::StartTestApp().app->ReplaceSession(unreachable_);
    auto dup = Call("POST", "/api/auth/register",
                    R"({"username":"newbie","email":"n@example.com","password":")" + kPassword + "\"}");
    EXPECT_EQ(dup.status, 409) << reachable;
    auto b = Body(dup);
    EXPECT_EQ(b["message"], "用户名或邮箱已被注册");
    EXPECT_EQ(b["error_code"], "RESOURCE_ALREADY_EXISTS");
  }
}

TEST_F(AuthRoutesTest, StatusWithARefusedRefreshSignsOut) {
  // With 60 seconds left, asking for the status is enough to trigger a refresh.
  SignIn(60);
  svc_.Reply("POST", "/api/v1/auth/refresh", Json(R"({"code":401,"message":"expired"})", 401));
  auto b = Body(Call("GET", "/api/auth/status"));
  EXPECT_EQ(b["data"]["logged_in"], false);
  EXPECT_TRUE(b["data"]["user"].is_null());
  // A refusal by the service is final: it is asked once, without another attempt, and the stored
  // sign-in is removed.
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 1u);
  EXPECT_FALSE(util::PathExists(SessionFile()));
  EXPECT_EQ(Call("GET", "/api/auth-test-probe").status, 403);
}

TEST_F(AuthRoutesTest, ChangePasswordIsRelayedUnchanged) {
  // Signed out: refused here, nothing sent.
  auto out = Call("POST", "/api/auth/change-password", R"({"old_password":"a","new_password":"b"})");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(Body(out)["message"], "未登录");
  EXPECT_EQ(Body(out)["error_code"], "AUTH_PERMISSION_DENIED");
  EXPECT_EQ(svc_.Requests().size(), 0u);

  SignIn(3600);
  // The replies include an error, a text that is not JSON and an empty body, since the relay is to
  // hand back status and body without reading any meaning into them.
  struct Case {
    FakeReply reply;
  } cases[] = {
      {Json(R"({"code":0,"message":"密码已修改"})", 200)},
      {Json(R"({"code":400,"message":"旧密码错误"})", 400)},
      {Json("not json at all", 502)},
      {Json("", 204)},
  };
  for (const auto& c : cases) {
    svc_.Reply("POST", "/api/v1/auth/change-password", c.reply);
    auto r = Call("POST", "/api/auth/change-password", R"({"old_password":"a","new_password":"b"})");
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    // The type is JSON for every case, even for the reply whose body is not.
    EXPECT_THAT(r.Header("Content-Type").value_or(""), HasSubstr("application/json"));
  }
  auto sent = svc_.Requests("/api/v1/auth/change-password");
  // One request per case: the 400 and the 502 are relayed and not tried again.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, R"({"old_password":"a","new_password":"b"})");
  // The test sends no Authorization header itself, so the application must have added the stored
  // token.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer acc-r1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(AuthRoutesTest, ChangePasswordRefreshesAnExpiringToken) {
  // 120 seconds are left, so the token has not expired, yet it is replaced before use. The test
  // above, with 3600, goes out with its first token.
  SignIn(120);
  // These tokens come from the refresh and not from SignIn, so they are added to the searched list
  // here.
  secrets_.insert(secrets_.end(), {"acc-r2", "ref-r2"});
  svc_.Reply("POST", "/api/v1/auth/refresh", Json(FakeUserService::TokenAnswer("acc-r2", "ref-r2", 3600)));
  svc_.Reply("POST", "/api/v1/auth/change-password", Json(R"({"code":0})"));
  EXPECT_EQ(Call("POST", "/api/auth/change-password", "{}").status, 200);
  // The relayed call has to carry the new token; sending the old one would mean the refresh came
  // too late.
  EXPECT_EQ(svc_.Requests("/api/v1/auth/change-password").at(0).Header("Authorization"), "Bearer acc-r2");

  // A token that cannot be made valid: 500, and signed out.
  SignIn(10, "acc-r3", "ref-r3");
  // This refusal arrives with status 200 and code 1, so a refresh must be judged by the code in
  // the body and not by the status alone.
  svc_.Reply("POST", "/api/v1/auth/refresh", Json(R"({"code":1,"message":"revoked"})"));
  auto r = Call("POST", "/api/auth/change-password", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["message"], "服务器内部错误");
  // SignIn cleared the earlier requests, so zero means that the password change was not sent at
  // all without a valid token.
  EXPECT_EQ(svc_.Count("/api/v1/auth/change-password"), 0u);
}

TEST_F(AuthRoutesTest, FeedbackNeedsNoSignIn) {
  svc_.Reply("POST", "/api/v1/feedback", Json(R"({"code":0,"message":"thanks"})", 202));
  auto r = Call("POST", "/api/feedback", R"({"content":"好用"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"code":0,"message":"thanks"})");
  auto sent = svc_.Requests("/api/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  // The header must be absent, not present with an empty value.
  EXPECT_FALSE(sent[0].Header("Authorization").has_value());
  // The caller named no forwarding address, so the one it connected from is used.
  EXPECT_EQ(sent[0].Header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"content":"好用"})");

  // Signed in with an expired token: sent as stored, without a refresh.
  SignIn(-30);
  Call("POST", "/api/feedback", "{}", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  sent = svc_.Requests("/api/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer acc-r1");
  EXPECT_EQ(sent[0].Header("X-Forwarded-For"), "10.1.2.3");
  // Feedback takes the token as it is stored, so one that ran out 30 seconds ago goes along and
  // causes no refresh, unlike a password change.
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 0u);

  testing_support::StartTestApp().app->ReplaceSession(unreachable_);
  auto down = Call("POST", "/api/feedback", "{}");
  EXPECT_EQ(down.status, 500);
  auto b = Body(down);
  EXPECT_EQ(b["code"], -1);
  EXPECT_FALSE(b["message"].get<std::string>().empty());
  // Unlike the other failures in these tests, this answer has no error_code key.
  EXPECT_FALSE(b.contains("error_code"));
}

TEST_F(AuthRoutesTest, UpdateCheck) {
  // The reply leaves out several known fields and adds an unknown one, to show how the answer is
  // rebuilt below.
  svc_.On("GET", "/api/v1/updates/check", [](const testing_support::RecordedRequest&) {
    return Json(R"({"hasUpdate":true,"latestVersion":"1.1.0","manifest":{"url":"x","size":3},"extra":1})");
  });
  auto r = Call("GET", "/api/updates/check?version=1.0%265&platform=mac%20os&arch=arm64");
  EXPECT_EQ(r.status, 200);
  // Fields the service left out are filled with an empty text or false, and the unknown "extra" is
  // dropped. The manifest is kept, though its keys come out as size, then url.
  EXPECT_EQ(r.body, R"({"code":0,"data":{"currentVersion":"","hasUpdate":true,"isMandatory":false,)"
                    R"("latestVersion":"1.1.0","manifest":{"size":3,"url":"x"},"releaseDate":"","releaseNotes":""}})");
  auto sent = svc_.Requests("/api/v1/updates/check");
  ASSERT_EQ(sent.size(), 1u);
  // The query is decoded and encoded again, not copied: the space sent as %20 arrives as a plus
  // sign. The %26 must stay encoded, or the version 1.0&5 would break into two parameters.
  EXPECT_EQ(sent[0].query, "version=1.0%265&platform=mac+os&arch=arm64");

  // Any failure: no update.
  struct Case {
    std::string name;
    FakeReply reply;
  } failures[] = {
      {"not json", Json("<html>", 200)},
      {"wrong type", Json(R"({"hasUpdate":"yes"})", 200)},
      {"a list", Json("[1]", 200)},
  };
  for (const auto& c : failures) {
    svc_.Reply("GET", "/api/v1/updates/check", c.reply);
    // A failure gives the short form with hasUpdate alone, not the full set of fields with empty
    // values.
    EXPECT_EQ(Call("GET", "/api/updates/check").body, R"({"code":0,"data":{"hasUpdate":false}})") << c.name;
  }
  // The service's status is not looked at.
  svc_.Reply("GET", "/api/v1/updates/check", Json(R"({"hasUpdate":true})", 500));
  EXPECT_EQ(Body(Call("GET", "/api/updates/check"))["data"]["hasUpdate"], true);

  testing_support::StartTestApp().app->ReplaceSession(unreachable_);
  // An unreachable service is answered in the same way, so a client needs no error path for this
  // route.
  EXPECT_EQ(Call("GET", "/api/updates/check?version=1").body, R"({"code":0,"data":{"hasUpdate":false}})");
}

// A data-folder move by the assistant's tool does not tell the session: the sign-in file is still
// written into the folder the store uses, never into the one it left.
TEST_F(AuthRoutesTest, SignInFileGoesToTheDataFolderInUse) {
  SignIn(3600);
  filestore::FileStore& fs = *app_->store;
  const std::string moved = app_->home + "/moved-data";
  ASSERT_TRUE(filestore::SetDataPath(fs, moved));
  // The move takes the existing sign-in file along: it is gone from the old folder and present in
  // the new one.
  EXPECT_FALSE(util::PathExists(SessionFile()));
  EXPECT_TRUE(util::PathExists(moved + "/auth_session.json"));

  // A second sign-in writes the file anew. Finding acc-r2 in it below proves that this is a fresh
  // write and not the file carried over by the move.
  SignIn(3600, "acc-r2", "ref-r2");
  EXPECT_FALSE(util::PathExists(SessionFile()));
  auto text = util::ReadFile(moved + "/auth_session.json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("acc-r2"));

  // Signing out also has to follow the move and delete the file in the folder now in use.
  testing_support::StartTestApp().app->Session()->Logout();
  EXPECT_FALSE(util::PathExists(moved + "/auth_session.json"));
  EXPECT_FALSE(util::PathExists(SessionFile()));
  // The store is shared with the tests that run later, and SessionFile() is built from data_dir,
  // so the data path has to go back to where it was.
  ASSERT_TRUE(filestore::SetDataPath(fs, app_->data_dir));
}

}  // namespace

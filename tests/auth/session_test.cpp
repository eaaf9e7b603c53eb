/*
 * Drives AuthSession against a fake user service and a temporary data folder, through sign-in,
 * refresh, sign-out, restart and forwarded requests. A test usually scripts the service's answer,
 * calls the session, then compares four things: the returned value, the requests the service
 * recorded, the session file and the log lines. The fixture holds these shared pieces, and its
 * SignIn helper forgets the recorded requests, so later counts start at zero. Tokens a test brings
 * in itself belong in the fixture's list of secrets, or the log check at the end does not look for
 * them. Tests about concurrency hold a refresh at the service with a Gate and must open it before
 * they wait for the result.
 */
#include "auth/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_user_service.h"
#include "support/file_calls.h"
#include "support/temp_dir.h"
#include "util/fileio.h"

namespace auth {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::FakeReply;
using testing_support::FakeUserService;
using testing_support::RecordedRequest;

const std::string kPassword = "pw-very-secret";

// Sends the body exactly as given, so tests also use it for answers that are no JSON, such as an
// HTML page or an empty text.
FakeReply Json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Every test runs against its own fake service and data folder, captures the session's log lines
// and checks at its end that none of them carries a password or a token.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("auth-test");
    // The sink goes in before the session is made, so lines from its construction are caught too.
    // It takes a lock because some tests call the session from several threads.
    SetLogSink([this](const std::string& line) {
      std::lock_guard l(log_mu_);
      logs_.push_back(line);
    });
    // The added slash makes every test run with a base URL that needs trimming.
    session_ = std::make_unique<AuthSession>(svc_.BaseURL() + "/", dir_);
    // Retries follow each other at once, so failing refreshes do not slow the tests; the one test
    // that measures the pauses sets its own.
    session_->SetRetryPauseMillis(0);
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is.
    SetLogSink(nullptr);
    for (const auto& line : Logs()) {
      for (const auto& secret : secrets_) EXPECT_THAT(line, Not(HasSubstr(secret))) << "log line leaks a secret";
    }
    std::filesystem::remove_all(dir_);
  }

  // Returns a copy, so a caller can walk the lines while other threads go on logging.
  std::vector<std::string> Logs() {
    std::lock_guard l(log_mu_);
    return logs_;
  }
  // Looks for the text in any line since the test began. The lines are not cleared between steps,
  // so a match may come from an earlier one.
  bool Logged(std::string_view part) {
    for (const auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string FilePath() const { return dir_ + "/auth_session.json"; }
  bool FileExists() const { return util::PathExists(FilePath()); }

  // Signs in with tokens "acc-N"/"ref-N" that expire in expires_in seconds.
  void SignIn(long long expires_in, const std::string& access = "acc-1", const std::string& refresh = "ref-1") {
    secrets_.push_back(access);
    // An empty text is found in every line, so listing one would make the check in TearDown fail
    // on any log output.
    if (!refresh.empty()) secrets_.push_back(refresh);
    svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer(access, refresh, expires_in)));
    auto u = session_->Login("writer", kPassword);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    // Drops the login itself, so counts made after this cover only what the test does next.
    svc_.ClearRequests();
  }
  // Scripts the refresh answer and lists both new tokens as secrets. It makes no request; the
  // session fetches the answer when it next refreshes.
  void ReplyRefresh(const std::string& access, const std::string& refresh, long long expires_in) {
    secrets_.push_back(access);
    secrets_.push_back(refresh);
    svc_.Reply("POST", "/api/v1/auth/refresh", Json(FakeUserService::TokenAnswer(access, refresh, expires_in)));
  }

  // Members are destroyed in reverse order, so the service declared here outlives session_, which
  // talks to it.
  FakeUserService svc_;
  std::string dir_;
  std::unique_ptr<AuthSession> session_;
  std::vector<std::string> secrets_ = {kPassword};
  // Guards logs_ only. secrets_ has no lock and is touched by the test's own thread alone.
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// The examples fit a running hash of h * 31 + character: for "ab", 97 * 31 + 98 = 3105, which is
// c21 in hex. "é" counts as one character, e9, not as its two UTF-8 bytes. The long example shows
// that a negative result is written as a minus sign and the hex of its magnitude.
TEST(DeviceFingerprint, HashExamples) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ab", "c21"},
      {"é", "e9"},
      {"", "0"},
      {"studio-writer-quillory", "-737fb8c86713240c"},
      {"\xff", "fffd"},  // an invalid byte counts as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceFingerprintHash(c.text), c.want) << c.text;
}

TEST(DeviceFingerprint, UsesHostAndUserName) {
  char host[256] = {0};
  // One byte is held back because gethostname need not end a cut-off name with a zero; the last
  // byte keeps the one it was initialised with.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string old_username = std::getenv("USERNAME") ? std::getenv("USERNAME") : "";
  std::string old_user = std::getenv("USER") ? std::getenv("USER") : "";
  ::setenv("USERNAME", "", 1);
  ::setenv("USER", "bob", 1);
  // An empty USERNAME counts as not set, so USER supplies the name. The next check shows that
  // USERNAME wins when both are filled.
  EXPECT_EQ(GenerateDeviceFingerprint(), DeviceFingerprintHash(std::string(host) + "-bob-quillory"));
  ::setenv("USERNAME", "alice", 1);
  EXPECT_EQ(GenerateDeviceFingerprint(), DeviceFingerprintHash(std::string(host) + "-alice-quillory"));
  ::setenv("USERNAME", old_username.c_str(), 1);
  ::setenv("USER", old_user.c_str(), 1);
}

// Slashes, commas and blanks are stripped from the end in any mix: "/api/, /," loses five
// characters and becomes "/api". Slashes inside the URL stay, while doubled ones in the folder's
// path become one.
TEST(SessionSetup, TrimsBaseURLAndPlacesFile) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://svc.example", "http://svc.example"},
      {"http://svc.example/", "http://svc.example"},
      {"http://svc.example/api/, /,", "http://svc.example/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthSession(c.url, "/data/x/").BaseURL(), c.want) << c.url;
  EXPECT_EQ(AuthSession("u", "/data//x/").SavePath(), "/data/x/auth_session.json");
}

TEST_F(SessionTest, LoginSendsTheBodyAndSavesTheSession) {
  // Scripted by hand instead of through SignIn, which would clear the very request this test
  // inspects.
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-1", "ref-1", 3600)));
  // Replaces the whole list, so the password has to be named again.
  secrets_ = {kPassword, "acc-1", "ref-1"};
  // Taken before the call, so the expiry must lie between this moment plus 3600 seconds and the
  // moment after the call plus 3600, however long the login took.
  auto before = util::Time::Now();
  auto u = session_->Login("writer", kPassword);
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->username, "writer");
  EXPECT_EQ(u->id, "u-1");
  EXPECT_TRUE(u->is_active);
  EXPECT_EQ(u->created_at, "2024-01-02T03:04:05Z");

  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/auth/login");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  // Compared as text, with the keys in alphabetical order. The session file below keeps its own
  // order instead, so the two are not written alike.
  EXPECT_EQ(reqs[0].body, "{\"device_fingerprint\":\"" + session_->DeviceFingerprint() + "\",\"device_name\":\"" +
                              std::string(host) + "\",\"password\":\"" + kPassword + "\",\"username\":\"writer\"}");

  EXPECT_TRUE(session_->IsLoggedIn());
  EXPECT_EQ(session_->GetAccessToken(), "acc-1");
  auto exp = session_->ExpiresAt();
  EXPECT_GE(exp.Unix(), before.Unix() + 3600);
  EXPECT_LE(exp.Unix(), util::Time::Now().Unix() + 3600);
  EXPECT_EQ(exp.Offset(), util::Time::Now().Offset());

  // The file: indented by two blanks, no final line feed, owner only.
  auto data = util::ReadFile(FilePath());
  ASSERT_TRUE(data.has_value());
  std::string want = "{\n"
                     "  \"access_token\": \"acc-1\",\n"
                     "  \"refresh_token\": \"ref-1\",\n"
                     "  \"expires_at\": \"" + exp.FormatNano() + "\",\n"
                     "  \"user\": {\n"
                     "    \"id\": \"u-1\",\n"
                     "    \"username\": \"writer\",\n"
                     "    \"nickname\": \"writer N\",\n"
                     "    \"email\": \"writer@example.com\",\n"
                     "    \"avatar_url\": \"\",\n"
                     "    \"is_active\": true,\n"
                     "    \"created_at\": \"2024-01-02T03:04:05Z\"\n"
                     "  }\n"
                     "}";
  EXPECT_EQ(*data, want);
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever makes a sign-in fail, the session must stay signed out and no file may appear. A
// refusal in valid JSON passes on the service's message, while an unreadable answer or a failed
// connection gets a prefix followed by the detail.
TEST_F(SessionTest, LoginFailures) {
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // none: the service cannot be reached
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"refused", Json(R"({"code":1001,"message":"用户名或密码错误"})", 401), "用户名或密码错误"},
      {"not json", Json("<html>bad gateway</html>", 502), "解析响应失败: "},
      {"empty body", Json("", 200), "解析响应失败: "},
      {"wrong type", Json(R"({"code":"0"})"), "解析响应失败: "},
      {"unreachable", std::nullopt, "连接用户服务失败: "},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AuthSession> s;
    if (c.reply) {
      svc_.Reply("POST", "/api/v1/auth/login", *c.reply);
      // Each case gets a new session on the same folder, so FileExists looks where this session
      // would have saved.
      s = std::make_unique<AuthSession>(svc_.BaseURL(), dir_);
    } else {
      s = std::make_unique<AuthSession>("http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()), dir_);
    }
    auto u = s->Login("writer", kPassword);
    ASSERT_FALSE(u.has_value()) << c.name;
    // Only the prefix is fixed; the parser's or the network's own words follow it.
    EXPECT_TRUE(u.error().message.starts_with(c.want_prefix)) << c.name << ": " << u.error().message;
    if (c.name == "refused") {
      EXPECT_EQ(u.error().message, c.want_prefix);  // the service's message, whole
    }
    EXPECT_FALSE(s->IsLoggedIn()) << c.name;
    EXPECT_FALSE(FileExists()) << c.name;
  }
}

TEST_F(SessionTest, UndecodableAnswerDoesNotQuoteItsTokens) {
  secrets_ = {kPassword, "acc-leak-123"};
  // The JSON breaks right after the token, where a parser that quotes the text it last read would
  // put the token into its message.
  svc_.Reply("POST", "/api/v1/auth/login", Json(R"({"code":0,"data":{"access_token":"acc-leak-123" oops})"));
  auto u = session_->Login("writer", kPassword);
  ASSERT_FALSE(u.has_value());
  EXPECT_THAT(u.error().message, HasSubstr("解析响应失败"));
  EXPECT_THAT(u.error().message, Not(HasSubstr("acc-leak-123")));
}

// The call returns the user, yet being signed in depends on the access token, so without one the
// session refuses to go on.
TEST_F(SessionTest, LoginWithoutAccessTokenStaysSignedOut) {
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("", "ref-1", 3600)));
  auto u = session_->Login("writer", kPassword);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_EQ(session_->EnsureValidToken().error().message, "not logged in");
}

TEST_F(SessionTest, LoginReplacesAnEarlierSignInWithoutTellingTheService) {
  SignIn(3600, "acc-1", "ref-1");
  secrets_.insert(secrets_.end(), {"acc-2", "ref-2"});
  svc_.Reply("POST", "/api/v1/auth/login",
             Json(FakeUserService::TokenAnswer("acc-2", "ref-2", 3600, "other", "u-2")));
  auto u = session_->Login("other", kPassword);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(session_->GetUser()->username, "other");
  EXPECT_EQ(session_->GetAccessToken(), "acc-2");
  // SignIn cleared the earlier requests, so these all belong to the second login: no sign-out is
  // sent and the old refresh token is not passed on.
  for (const auto& r : svc_.Requests()) {
    EXPECT_EQ(r.path, "/api/v1/auth/login");
    EXPECT_THAT(r.body, Not(HasSubstr("ref-1")));
  }
  EXPECT_THAT(*util::ReadFile(FilePath()), HasSubstr("\"ref-2\""));
}

TEST_F(SessionTest, RegisterDoesNotSignIn) {
  svc_.Reply("POST", "/api/v1/auth/register",
             Json(R"({"code":0,"message":"created","data":)" + FakeUserService::UserJSON("newbie", "u-9") + "}", 201));
  // Success needs no status 200: the service answers 201 here, and the code 0 in the body goes
  // with it.
  auto u = session_->Register("newbie", "n@example.com", kPassword);
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->id, "u-9");
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(FileExists());
  auto reqs = svc_.Requests("/api/v1/auth/register");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"email":"n@example.com","password":")" + kPassword + R"(","username":"newbie"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  svc_.Reply("POST", "/api/v1/auth/register", Json(R"({"code":409,"message":"用户名已存在"})", 409));
  // The refused name returns the service's message unchanged, as a refused login does.
  auto dup = session_->Register("newbie", "n@example.com", kPassword);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "用户名已存在");
}

TEST_F(SessionTest, LogoutTellsTheServiceOnlyWithARefreshToken) {
  svc_.Reply("POST", "/api/v1/auth/logout", Json(R"({"code":0})"));
  SignIn(3600, "acc-1", "ref-1");
  ASSERT_TRUE(FileExists());
  session_->Logout();
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(session_->GetUser().has_value());
  EXPECT_TRUE(session_->ExpiresAt().IsZero());
  EXPECT_FALSE(FileExists());
  auto reqs = svc_.Requests("/api/v1/auth/logout");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"ref-1"})");

  // Without a refresh token: no call, the file still goes.
  SignIn(3600, "acc-2", "");
  ASSERT_TRUE(FileExists());
  session_->Logout();
  EXPECT_FALSE(FileExists());
  // SignIn cleared the requests again, so this counts the second sign-out only, not the call of
  // the first.
  EXPECT_EQ(svc_.Count("/api/v1/auth/logout"), 0u);

  // Signed out already: nothing happens.
  session_->Logout();
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

// The session file's removal lasts before the sign-out returns: a power cut must not sign the
// writer back in.
TEST_F(SessionTest, ASignOutLastsBeforeItReturns) {
  svc_.Reply("POST", "/api/v1/auth/logout", Json(R"({"code":0})"));
  SignIn(3600, "acc-1", "ref-1");
  ASSERT_TRUE(FileExists());
  // Recording starts after the sign-in, so writing the session file is not among the calls.
  testing_support::FileCallRecorder rec;
  session_->Logout();
  EXPECT_FALSE(FileExists());
  // The file's name went (the file is taken out of it, then removed), and that lasts.
  const std::string name = testing_support::FileCallRecorder::Canonical(FilePath());
  const auto calls = rec.Calls();
  // Accepts a rename or an unlink of the name, but exactly one of them in total. Removing the
  // renamed file afterwards concerns another path and is not counted.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [&](const testing_support::FileCall& c) {
                            return c.path == name && (c.kind == testing_support::FileCall::Kind::kUnlink ||
                                                      c.kind == testing_support::FileCall::Kind::kRename);
                          }),
            1);
  // No change below the data folder may be left without a sync by the time Logout has returned.
  EXPECT_THAT(rec.Unsynced(dir_), testing::IsEmpty());
}

TEST_F(SessionTest, LogoutIgnoresAnUnreachableService) {
  SignIn(3600);
  // Signing in needs a service that answers, so a second session with a dead address takes over
  // the saved sign-in from the shared folder.
  AuthSession moved("http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()), dir_);
  moved.Load();
  ASSERT_TRUE(moved.IsLoggedIn());
  // Returns nothing to check: a failed call to the service must not keep the session or its file
  // alive.
  moved.Logout();
  EXPECT_FALSE(moved.IsLoggedIn());
  EXPECT_FALSE(FileExists());
}

TEST_F(SessionTest, RefreshesFromFiveMinutesBeforeExpiry) {
  ReplyRefresh("acc-2", "ref-2", 7200);
  struct Case {
    long long expires_in;
    // The limit is 5 * 60 = 300 seconds: 301 left keeps the token, 300 already renews it, and so
    // does an expiry that has passed.
    bool refreshes;
  } cases[] = {{301, false}, {3600, false}, {300, true}, {0, true}, {-60, true}};
  for (const auto& c : cases) {
    // A new sign-in each round puts "acc-1" back and resets the counts, so the cases do not affect
    // each other.
    SignIn(c.expires_in);
    auto ok = session_->EnsureValidToken();
    ASSERT_TRUE(ok.has_value()) << c.expires_in << ": " << ok.error().message;
    EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), c.refreshes ? 1u : 0u) << c.expires_in;
    EXPECT_EQ(session_->GetAccessToken(), c.refreshes ? "acc-2" : "acc-1") << c.expires_in;
  }
}

// Adding such a lifetime to the current time exceeds 64 bits. The expiry must stop at the end of
// the range: a sum that wrapped round would put LLONG_MAX in the past and refresh a token that is
// good for ages.
TEST_F(SessionTest, ExtremeLifetimesSaturate) {
  ReplyRefresh("acc-2", "ref-2", 7200);
  struct Case {
    long long expires_in;
    bool refreshes;
  } cases[] = {{LLONG_MAX, false}, {LLONG_MAX - 1, false}, {LLONG_MIN, true}};
  for (const auto& c : cases) {
    SignIn(c.expires_in);
    auto ok = session_->EnsureValidToken();
    ASSERT_TRUE(ok.has_value()) << c.expires_in << ": " << ok.error().message;
    EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), c.refreshes ? 1u : 0u) << c.expires_in;
    EXPECT_TRUE(session_->IsLoggedIn()) << c.expires_in;
  }
}

TEST_F(SessionTest, SuccessfulRefreshRewritesTheFile) {
  SignIn(60, "acc-1", "ref-1");
  ReplyRefresh("acc-2", "ref-2", 7200);
  ASSERT_TRUE(session_->EnsureValidToken().has_value());
  auto reqs = svc_.Requests("/api/v1/auth/refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"ref-1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // One second less than 7200 allows for both times being cut to whole seconds.
  EXPECT_GE(session_->ExpiresAt().Unix(), util::Time::Now().Unix() + 7199);
  auto data = util::ReadFile(FilePath());
  ASSERT_TRUE(data.has_value());
  EXPECT_THAT(*data, HasSubstr(R"("access_token": "acc-2")"));
  EXPECT_THAT(*data, HasSubstr(R"("refresh_token": "ref-2")"));
  EXPECT_THAT(*data, HasSubstr("\"expires_at\": \"" + session_->ExpiresAt().FormatNano() + "\""));
  EXPECT_TRUE(Logged("[Auth] Access Token 即将过期或已过期 (expiresAt="));
  EXPECT_TRUE(Logged("[Auth] Token 刷新成功: user=writer, newExpiresIn=7200s"));
  // The lock is free again.
  EXPECT_TRUE(session_->IsLoggedIn());
  // About 7200 seconds are left now, far above the 300 limit, so this check makes no request and
  // the count stays at one.
  ASSERT_TRUE(session_->EnsureValidToken().has_value());
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 1u);
}

// A readable answer with a code other than 0 is the service's final word, so it is not retried.
// The session and its file go, without a sign-out call for a token the service has just turned
// down.
TEST_F(SessionTest, RejectedRefreshSignsOutAfterOneCall) {
  SignIn(10);
  svc_.Reply("POST", "/api/v1/auth/refresh", Json(R"({"code":40101,"message":"refresh token expired"})", 401));
  auto ok = session_->EnsureValidToken();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "refresh token rejected: refresh token expired");
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 1u);
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(FileExists());
  EXPECT_FALSE(session_->ExpiresAt().IsZero());  // clearing keeps the expiry
  EXPECT_EQ(svc_.Count("/api/v1/auth/logout"), 0u);
  EXPECT_TRUE(Logged("[Auth] Token 刷新被拒绝: code=40101, message=refresh token expired"));
  EXPECT_TRUE(Logged("[Auth] 会话已清除 (用户将被登出)"));
}

// With nothing to send there is no request and no retry; the session is cleared at once.
TEST_F(SessionTest, RefreshWithoutRefreshTokenSignsOut) {
  SignIn(10, "acc-1", "");
  auto ok = session_->EnsureValidToken();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "no refresh token");
  EXPECT_EQ(svc_.Requests().size(), 0u);
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(FileExists());
}

TEST_F(SessionTest, FailingRefreshIsTriedThreeTimesWithPauses) {
  SignIn(10);
  // Set after the sign-in and only here, because this test measures the pauses.
  session_->SetRetryPauseMillis(2000);
  // The text is no JSON, so it counts as a passing failure and is tried again, unlike the readable
  // refusal in the test above.
  svc_.Reply("POST", "/api/v1/auth/refresh", Json("upstream down", 502));
  auto start = std::chrono::steady_clock::now();
  auto ok = session_->EnsureValidToken();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message.starts_with("refresh token failed after 3 retries: parse response failed: "))
      << ok.error().message;
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 3u);
  // Two pauses make 4000 ms; the 100 ms less leave room for timers that are slightly early.
  EXPECT_GE(took, std::chrono::milliseconds(3900));  // two pauses of 2 s, none after the third try
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(FileExists());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Logged("[Auth] refresh attempt " + std::to_string(i) + "/3 failed: "));
  EXPECT_TRUE(Logged("[Auth] Token 刷新最终失败: "));
}

TEST_F(SessionTest, UnreachableServiceOnRefresh) {
  SignIn(10);
  // Loads the sign-in saved by the first session but has no service to reach, so all three tries
  // fail on the connection. The outcome is the same as for unreadable answers: signed out, file
  // gone.
  AuthSession gone("http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()), dir_);
  gone.SetRetryPauseMillis(0);
  gone.Load();
  ASSERT_TRUE(gone.IsLoggedIn());
  auto ok = gone.EnsureValidToken();
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(ok.error().message.starts_with("refresh token failed after 3 retries: request failed: POST \""))
      << ok.error().message;
  EXPECT_FALSE(gone.IsLoggedIn());
  EXPECT_FALSE(FileExists());
}

// A latch the fake service's handler waits on, so that a test can look at the session while a
// refresh is on the wire.
struct Gate {
  // Guards open and arrived. Both kinds of waiter share the one condition variable, so every
  // change must notify all of them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  // Counts the arrival before it sleeps, so WaitArrived can see that a request has come in. Once
  // the gate is open it stays so, and later arrivals pass straight through.
  void Wait() {
    std::unique_lock l(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Tests the count first, so it returns at once if the requests came in before the call. It has
  // no time limit.
  void WaitArrived(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(SessionTest, ReadersAreNotHeldUpByARefresh) {
  SignIn(10);
  secrets_.insert(secrets_.end(), {"acc-2", "ref-2"});
  // Shared, because the handler stays with the service, a fixture member that outlives this test's
  // local variables.
  auto gate = std::make_shared<Gate>();
  svc_.On("POST", "/api/v1/auth/refresh", [gate](const RecordedRequest&) {
    gate->Wait();
    return Json(FakeUserService::TokenAnswer("acc-2", "ref-2", 3600));
  });
  auto refresh = std::async(std::launch::async, [&] { return session_->EnsureValidToken(); });
  gate->WaitArrived(1);
  // The refresh is waiting for its answer; the session still answers readers at once.
  auto reader = std::async(std::launch::async, [&] { return session_->IsLoggedIn() && session_->GetUser(); });
  // The wait has a limit so that a blocked reader shows up as a failed check instead of a hang.
  bool answered = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Opened before anything is checked: the destructor of a future from std::async waits for its
  // thread, so leaving the test with the gate shut would never end.
  gate->Open();
  EXPECT_TRUE(answered);
  ASSERT_TRUE(refresh.get().has_value());
  EXPECT_EQ(session_->GetAccessToken(), "acc-2");
}

TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
  SignIn(10);
  secrets_.insert(secrets_.end(), {"acc-2", "ref-2"});
  auto gate = std::make_shared<Gate>();
  // A short-lived new token: every later check would refresh again, so only sharing keeps it to one call.
  svc_.On("POST", "/api/v1/auth/refresh", [gate](const RecordedRequest&) {
    gate->Wait();
    return Json(FakeUserService::TokenAnswer("acc-2", "ref-2", 60));
  });
  std::vector<std::future<util::Status>> callers;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each caller its own thread at once. A deferred call would run only at
    // get(), and no request would reach the gate.
    callers.push_back(std::async(std::launch::async, [&] { return session_->EnsureValidToken(); }));
  }
  // Waits for one arrival, not six: the other callers queue inside the session and do not reach
  // the service.
  gate->WaitArrived(1);
  // Every caller has seen that the token needs a refresh (each logs it before it queues up
  // behind the running refresh), so each takes that refresh's outcome.
  auto due = [&] {
    size_t n = 0;
    for (const auto& l : Logs()) n += l.find("[Auth] Access Token 即将过期或已过期") != std::string::npos;
    return n;
  };
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Gives up after 60 seconds and falls through to the check below, after which the gate is opened
  // in either case.
  while (due() < callers.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(due(), callers.size());
  gate->Open();
  for (auto& f : callers) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(svc_.Count("/api/v1/auth/refresh"), 1u);
}

TEST_F(SessionTest, SignOutDuringARefreshStaysSignedOut) {
  SignIn(10);
  secrets_.insert(secrets_.end(), {"acc-2", "ref-2"});
  svc_.Reply("POST", "/api/v1/auth/logout", Json(R"({"code":0})"));
  auto gate = std::make_shared<Gate>();
  svc_.On("POST", "/api/v1/auth/refresh", [gate](const RecordedRequest&) {
    gate->Wait();
    return Json(FakeUserService::TokenAnswer("acc-2", "ref-2", 3600));
  });
  auto refresh = std::async(std::launch::async, [&] { return session_->EnsureValidToken(); });
  gate->WaitArrived(1);
  // Must return while the refresh is still held, as the gate opens only afterwards. A sign-out
  // that waited for the refresh would hang here.
  session_->Logout();
  gate->Open();
  // The service answers with good tokens, but they come too late: the caller gets an error, and
  // neither the session nor its file comes back.
  auto ok = refresh.get();
  EXPECT_FALSE(ok.has_value());
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_FALSE(FileExists());
}

TEST_F(SessionTest, RestartRestoresTheSignIn) {
  SignIn(3600);
  auto exp = session_->ExpiresAt();
  AuthSession again(svc_.BaseURL(), dir_);
  again.Load();
  EXPECT_TRUE(again.IsLoggedIn());
  EXPECT_EQ(again.GetAccessToken(), "acc-1");
  EXPECT_EQ(again.GetUser()->email, "writer@example.com");
  // The expiry went through the file as text and must come back as the same instant, fraction of a
  // second included.
  EXPECT_TRUE(again.ExpiresAt().SameAs(exp));
  EXPECT_TRUE(Logged("[Auth] 读取到会话文件: " + FilePath()));
}

// Loading does not reject a token for its age, because the refresh token may still be good; the
// first check then renews it. The time also shows that a fraction and an offset of +08:00 can be
// read.
TEST_F(SessionTest, ExpiredFileIsAcceptedAndRefreshedAtFirstCheck) {
  secrets_.insert(secrets_.end(), {"old-acc", "old-ref"});
  ASSERT_TRUE(util::WriteFileAtomic(FilePath(), R"({"access_token":"old-acc","refresh_token":"old-ref",)"
                                                R"("expires_at":"2020-01-01T00:00:00.5+08:00","user":)" +
                                                    FakeUserService::UserJSON("writer", "u-1") + "}",
                                    0600));
  session_->Load();
  ASSERT_TRUE(session_->IsLoggedIn());
  ReplyRefresh("acc-2", "ref-2", 3600);
  ASSERT_TRUE(session_->EnsureValidToken().has_value());
  // at() throws if no request was recorded, so a missing refresh fails the test instead of reading
  // past the end.
  EXPECT_EQ(svc_.Requests("/api/v1/auth/refresh").at(0).body, R"({"refresh_token":"old-ref"})");
}

// A file needs an access token and a user to count as a sign-in. One that parses but lacks them
// and one that does not parse get different log lines, and neither is deleted or rewritten.
TEST_F(SessionTest, InvalidFilesAreIgnoredAndKept) {
  std::string user = FakeUserService::UserJSON("writer", "u-1");
  struct Case {
    std::string name, content, log;
  } cases[] = {
      {"empty access token", R"({"access_token":"","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z","user":)" +
                                 user + "}",
       "[Auth] 会话文件内容无效"},
      {"null user", R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z","user":null})",
       "[Auth] 会话文件内容无效"},
      {"no user", R"({"access_token":"a"})", "[Auth] 会话文件内容无效"},
      {"not json", "{not json", "[Auth] 解析会话文件失败: "},
      {"bad time", R"({"access_token":"a","expires_at":"yesterday","user":)" + user + "}",
       "[Auth] 解析会话文件失败: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::WriteFileAtomic(FilePath(), c.content, 0600));
    // A new session for each case, so nothing is carried over from the file before.
    AuthSession s(svc_.BaseURL(), dir_);
    s.Load();
    EXPECT_FALSE(s.IsLoggedIn()) << c.name;
    EXPECT_TRUE(Logged(c.log)) << c.name;
    EXPECT_EQ(*util::ReadFile(FilePath()), c.content) << c.name;
  }
  std::filesystem::remove(FilePath());
  AuthSession fresh(svc_.BaseURL(), dir_);
  fresh.Load();
  EXPECT_FALSE(fresh.IsLoggedIn());
  EXPECT_TRUE(Logged("[Auth] 会话文件不存在: " + FilePath() + " (新环境或未登录)"));
}

TEST_F(SessionTest, FailedSaveIsLogged) {
  // The data folder's place is taken by a file, so the folder cannot be made.
  std::string blocked = dir_ + "/blocked";
  // A file in the path stops even a privileged user from making the folder, which taking away
  // write permission would not.
  ASSERT_TRUE(util::WriteFileAtomic(blocked, "x"));
  AuthSession s(svc_.BaseURL(), blocked + "/data");
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-1", "ref-1", 3600)));
  secrets_.insert(secrets_.end(), {"acc-1", "ref-1"});
  // The sign-in still succeeds and holds in memory; only the log tells that it will not survive a
  // restart.
  ASSERT_TRUE(s.Login("writer", kPassword).has_value());
  EXPECT_TRUE(s.IsLoggedIn());
  EXPECT_TRUE(Logged("[Auth] 保存会话文件失败: "));
}

TEST_F(SessionTest, SavingCreatesTheDataFolder) {
  AuthSession s(svc_.BaseURL(), dir_ + "/new/data");
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-1", "ref-1", 3600)));
  secrets_.insert(secrets_.end(), {"acc-1", "ref-1"});
  ASSERT_TRUE(s.Login("writer", kPassword).has_value());
  EXPECT_TRUE(util::PathExists(dir_ + "/new/data/auth_session.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new/data").c_str(), &st), 0);
  // Others may list the folder; the session file in it has its own, tighter permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SessionTest, SessionFileFollowsTheDataFolder) {
  // Ten seconds is inside the refresh window, so the check after the move has to refresh and write
  // the file again, which shows where later saves go.
  SignIn(10);
  std::string moved = dir_ + "/moved";
  ASSERT_TRUE(util::MakeDirs(moved));
  session_->MoveToDataPath(moved);
  EXPECT_EQ(session_->SavePath(), moved + "/auth_session.json");
  EXPECT_FALSE(FileExists());
  ASSERT_TRUE(util::PathExists(moved + "/auth_session.json"));
  ReplyRefresh("acc-2", "ref-2", 3600);
  ASSERT_TRUE(session_->EnsureValidToken().has_value());
  EXPECT_THAT(*util::ReadFile(moved + "/auth_session.json"), HasSubstr("acc-2"));
  // The refresh must not bring the file back in the old folder.
  EXPECT_FALSE(FileExists());
}

TEST_F(SessionTest, ProxyRequestCarriesTheBearerToken) {
  SignIn(3600, "acc-1", "ref-1");
  svc_.Reply("POST", "/api/v1/auth/change-password", Json(R"({"code":400,"message":"旧密码错误"})", 400));
  auto r = session_->ProxyRequest("POST", "/api/v1/auth/change-password", R"({"old":"a","new":"b"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A 400 from the service is no failure of the call: status and body are handed on as they came,
  // and an error is kept for requests that could not be made.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"code":400,"message":"旧密码错误"})");
  auto reqs = svc_.Requests("/api/v1/auth/change-password");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer acc-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"old":"a","new":"b"})");

  svc_.Reply("GET", "/api/v1/thing", Json("plain text", 200));
  auto g = session_->ProxyRequest("GET", "/api/v1/thing", "");
  ASSERT_TRUE(g.has_value());
  // The body is passed on unparsed, so it need not be JSON.
  EXPECT_EQ(g->body, "plain text");
  EXPECT_EQ(svc_.Requests("/api/v1/thing").at(0).body, "");

  session_->Logout();
  auto out = session_->ProxyRequest("POST", "/api/v1/auth/change-password", "{}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "not logged in");
  // The count is still that of the first call: signed out, the session refuses before it sends
  // anything.
  EXPECT_EQ(svc_.Count("/api/v1/auth/change-password"), 1u);
}

TEST_F(SessionTest, UserServiceCallsIgnoreTheEnvironmentProxy) {
  // Nothing listens on this port, so a login that went through the proxy would fail. Both
  // spellings of the variable are set, since HTTP libraries differ in which they read.
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  svc_.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-1", "ref-1", 3600)));
  secrets_.insert(secrets_.end(), {"acc-1", "ref-1"});
  // The result is only stored here and checked after the variables are cleared, so a failure
  // cannot leave them set for later tests.
  auto u = session_->Login("writer", kPassword);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(u.has_value()) << u.error().message;
}

TEST(UpdateCheckClient, HonoursTheEnvironmentProxy) {
  FakeUserService proxy;
  // A plain HTTP proxy receives the full URL in the request line, so the fake service plays the
  // proxy by answering for the whole address. The query is not part of this key, but the target
  // compared below includes it.
  proxy.On("GET", "http://updates.invalid/api/v1/updates/check",
           [](const RecordedRequest&) { return Json(R"({"hasUpdate":true})"); });
  ::setenv("http_proxy", proxy.BaseURL().c_str(), 1);
  HttpRequest req;
  // Names ending in .invalid are reserved and do not resolve, so an answer can only have come
  // through the proxy.
  req.url = "http://updates.invalid/api/v1/updates/check?version=1";
  auto r = UpdateCheckClient().Do(req);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, R"({"hasUpdate":true})");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://updates.invalid/api/v1/updates/check?version=1");
}

// Runs without the fixture: it makes and removes its own folder, and its log lines are not
// searched for secrets.
TEST(NewSessionTest, ReadsTheSavedSignInAndFollowsTheDataFolder) {
  std::string dir = testing_support::MakeTempDir("auth-test");
  FakeUserService svc;
  auto first = NewSession(svc.BaseURL(), dir);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsLoggedIn());
  svc.Reply("POST", "/api/v1/auth/login", Json(FakeUserService::TokenAnswer("acc-p", "ref-p", 3600)));
  ASSERT_TRUE(first->Login("writer", kPassword).has_value());

  // No Load call is needed: NewSession has already read the file that the first session saved. The
  // two extra slashes are trimmed, so both sessions share one base URL.
  auto second = NewSession(svc.BaseURL() + "//", dir);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->IsLoggedIn());
  EXPECT_EQ(second->BaseURL(), svc.BaseURL());

  std::string moved = dir + "/elsewhere";
  // The target folder does not exist yet, unlike in the earlier test of a move, so the move has to
  // make it.
  second->MoveToDataPath(moved);
  EXPECT_TRUE(util::PathExists(moved + "/auth_session.json"));
  second->Logout();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace auth

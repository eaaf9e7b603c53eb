/*
 * Keeps one sign-in to the user service: its tokens, expiry time and user live in memory and are
 * mirrored in a session file. Login, a refresh or a loaded file fills the state, EnsureValidToken
 * renews it shortly before it expires, and ProxyRequest sends calls with the current token. An
 * epoch number, raised at each sign-in, sign-out or clearing, lets slow network and disk work
 * notice that its sign-in is gone and drop its result. Locks are taken in the order refresh_mu_,
 * file_mu_, mu_, and mu_ is not held across network or disk work.
 */
#include "auth/session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "util/fileio.h"
#include "util/log.h"
#include "util/utf8.h"

namespace auth {

namespace {

constexpr const char* kSessionFile = "auth_session.json";
constexpr int kRefreshAttempts = 3;
constexpr int64_t kLoginTimeoutMs = 10000;
constexpr int64_t kRefreshTimeoutMs = 15000;
constexpr int64_t kRefreshMarginSeconds = 5 * 60;

constexpr const char* kSessionCleared = "[Auth] 会话已清除 (用户将被登出)";

util::Mutex g_log_mu;
LogSink g_log_sink GUARDED_BY(g_log_mu);

void logLine(const std::string& line) {
  // The sink is copied and called outside the lock, so a sink that itself logs or replaces the
  // sink does not deadlock.
  LogSink sink;
  {
    util::MutexLock l(g_log_mu);
    sink = g_log_sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  util::LogLine(line);
}

// The file helpers return their log line instead of writing it, and an empty string means there is
// nothing to report.
void logIfAny(const std::string& line) {
  if (!line.empty()) logLine(line);
}

std::string hostName() {
  // One byte is held back from gethostname, because a name cut to fit may come without its ending
  // zero.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string envUserName() {
  const char* u = std::getenv("USERNAME");
  // A USERNAME that is set but empty counts as unset, and USER is tried next.
  if (u && *u) return u;
  const char* v = std::getenv("USER");
  return v ? v : "";
}

// Strips these characters in any mix from the end, so "host/, " becomes "host". Paths that begin
// with a slash can then be appended without doubling it.
std::string trimBaseURL(std::string url) {
  while (!url.empty() && (url.back() == '/' || url.back() == ',' || url.back() == ' ')) url.pop_back();
  return url;
}

std::string sessionPathIn(const std::string& data_path) {
  std::filesystem::path p = std::filesystem::path(data_path) / kSessionFile;
  // Normalised by text alone, without touching the disk, so that MoveToDataPath can tell by
  // comparing strings that "data/./x" and "data/x" are one place.
  return p.lexically_normal().string();
}

// A parse failure without the text that was read: an answer may hold tokens.
util::Error withoutContent(const util::Error& e) {
  std::string msg = e.message;
  auto pos = msg.find("; last read:");
  if (pos != std::string::npos) {
    // Cuts out just the middle part: "bad value; last read: abc; expected '}'" becomes "bad value;
    // expected '}'". Without an "expected" part, everything from "; last read:" on is dropped.
    auto expected = msg.find("; expected", pos + 1);
    msg = msg.substr(0, pos) + (expected != std::string::npos ? msg.substr(expected) : std::string());
  }
  return util::Error(msg, e.kind);
}

util::Result<util::json::Value> parseAnswer(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return util::Fail(withoutContent(v.error()));
  return v;
}

std::string clock(const util::Time& t) { return t.Local().FormatLayout("YYYY-MM-DD hh:mm:ss"); }

// The request can be built from the URL: curl would otherwise take a control character or blank
// as part of the address.
util::Status checkURL(const std::string& url) {
  for (unsigned char c : url) {
    // The bytes are compared as unsigned, so those of UTF-8 characters (0x80 and up) pass, while
    // the blank (0x20), control characters and DEL are refused.
    if (c < 0x21 || c == 0x7f) return util::Fail("parse \"" + url + "\": invalid character in URL");
  }
  return {};
}

HttpRequest jsonPost(const std::string& url, const util::json::Value& body, int64_t timeout_ms) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = util::json::Dump(body);
  r.timeout_ms = timeout_ms;
  return r;
}

// The words a call to the user service fails with: the address cannot be used, no answer came,
// the answer cannot be read.
struct CallTexts {
  const char* request;
  const char* connect;
  const char* parse;
};
constexpr CallTexts kAccountTexts{"创建请求失败", "连接用户服务失败", "解析响应失败"};
constexpr CallTexts kRefreshTexts{"create request failed", "request failed", "parse response failed"};

// Posts a JSON body to the user service and reads its answer as JSON.
util::Result<util::json::Value> postJSON(const std::string& url, const util::json::Value& body, int64_t timeout_ms,
                                         const CallTexts& texts) {
  if (auto ok = checkURL(url); !ok) return util::Fail(ok.error().Wrap(texts.request));
  // The HTTP status is not looked at: callers judge by the "code" field of the JSON, so an error
  // status with a readable body still reaches them with the service's own message.
  auto resp = UserServiceClient().Do(jsonPost(url, body, timeout_ms));
  if (!resp) return util::Fail(resp.error().Wrap(texts.connect));
  auto parsed = parseAnswer(resp->body);
  if (!parsed) return util::Fail(parsed.error().Wrap(texts.parse));
  return parsed;
}

}  // namespace

void SetLogSink(LogSink sink) {
  util::MutexLock l(g_log_mu);
  // An empty sink sends the lines back to util::LogLine.
  g_log_sink = std::move(sink);
}

// ---- SessionUser ----

util::json::Ordered SessionUser::ToJSON() const {
  util::json::Ordered o = util::json::Ordered::object();
  o["id"] = id;
  o["username"] = username;
  o["nickname"] = nickname;
  o["email"] = email;
  o["avatar_url"] = avatar_url;
  o["is_active"] = is_active;
  o["created_at"] = created_at;
  return o;
}

util::Result<SessionUser> SessionUser::FromJSON(const util::json::Value& v) {
  SessionUser u;
  util::json::Reader r(v, "SessionUser");
  r.Str("id", u.id)
      .Str("username", u.username)
      .Str("nickname", u.nickname)
      .Str("email", u.email)
      .Str("avatar_url", u.avatar_url)
      .Bool("is_active", u.is_active)
      .Str("created_at", u.created_at);
  if (!r.ok()) return util::Fail(*r.error());
  return u;
}

// ---- fingerprint ----

std::string DeviceFingerprintHash(std::string_view text) {
  uint64_t h = 0;  // unsigned arithmetic wraps exactly as the signed 64-bit hash does
  // Works on code points, not bytes. For "ab", h is 97 and then 97 * 31 + 98 = 3105, which is
  // returned as "c21".
  for (size_t i = 0; i < text.size();) {
    auto r = util::utf8::Decode(text, i);
    h = h * 31u + static_cast<uint64_t>(r.cp);
    i += static_cast<size_t>(r.size);
  }
  // With the top bit set, the value is written as a minus sign and its magnitude, so all 64 bits
  // set gives "-1". Negating in unsigned arithmetic also holds for the lowest signed value, which
  // has no positive counterpart.
  if (static_cast<int64_t>(h) < 0) return "-" + fmt::format("{:x}", ~h + 1u);
  return fmt::format("{:x}", h);
}

std::string GenerateDeviceFingerprint() {
  // Stays the same from run to run as long as the host name and user name do.
  return DeviceFingerprintHash(fmt::format("{}-{}-quillory", hostName(), envUserName()));
}

// ---- session ----

AuthSession::AuthSession(std::string base_url, const std::string& data_path)
    : save_path_(sessionPathIn(data_path)),
      raw_url_(base_url),
      user_svc_url_(trimBaseURL(std::move(base_url))),
      device_fp_(GenerateDeviceFingerprint()) {}

bool AuthSession::IsLoggedIn() const {
  util::ReaderLock l(mu_);
  return signedInLocked();
}

std::optional<SessionUser> AuthSession::GetUser() const {
  util::ReaderLock l(mu_);
  // Returns a copy, so the caller can go on using it while another thread signs out or refreshes.
  return st_.user;
}

std::string AuthSession::GetAccessToken() const {
  util::ReaderLock l(mu_);
  return st_.access_token;
}

util::Time AuthSession::ExpiresAt() const {
  util::ReaderLock l(mu_);
  return st_.expires_at;
}

std::string AuthSession::SavePath() const {
  // Locked like the session state, since MoveToDataPath can change the path while the session is
  // in use.
  util::ReaderLock l(mu_);
  return save_path_;
}

util::Result<AuthSession::RefreshAnswer> AuthSession::readTokenAnswer(const util::json::Value& answer,
                                                                      const char* parse_text) {
  // Login and refresh share this reading. An error inside "data" or "user" travels outward through
  // the returned statuses, so the one check at the end covers all three levels; parse_text sets
  // the caller's wording.
  RefreshAnswer a;
  util::json::Reader r(answer, "refreshResponse");
  r.Int("code", a.code).Str("message", a.message).Obj("data", [&](const util::json::Value& d) -> util::Status {
    util::json::Reader dr(d, "refreshResponse.data");
    dr.Str("access_token", a.access_token)
        .Str("refresh_token", a.refresh_token)
        .Int("expires_in", a.expires_in)
        .Obj("user", [&](const util::json::Value& u) -> util::Status {
          auto su = SessionUser::FromJSON(u);
          if (!su) return util::Fail(su.error());
          a.user = std::move(*su);
          return {};
        });
    return dr.status();
  });
  if (!r.ok()) return util::Fail(r.error()->Wrap(parse_text));
  return a;
}

util::Result<SessionUser> AuthSession::Login(const std::string& username, const std::string& password) {
  util::json::Value body = {{"username", username},
                            {"password", password},
                            {"device_fingerprint", device_fp_},
                            {"device_name", hostName()}};
  auto parsed = postJSON(user_svc_url_ + "/api/v1/auth/login", body, kLoginTimeoutMs, kAccountTexts);
  if (!parsed) return util::Fail(parsed.error());
  auto a = readTokenAnswer(*parsed, kAccountTexts.parse);
  if (!a) return util::Fail(a.error());
  // A refusal returns the service's message unchanged and leaves the current session as it was.
  if (a->code != 0) return util::Fail(a->message);

  SessionUser user = a->user.value_or(SessionUser{});
  uint64_t epoch;
  {
    util::WriterLock l(mu_);
    st_.access_token = a->access_token;
    st_.refresh_token = a->refresh_token;
    // Counted from the local clock when the answer is in: with expires_in 3600 at 12:00 the token
    // runs until 13:00, and is renewed from 12:55 on.
    st_.expires_at = util::Time::Now().AddSeconds(a->expires_in);
    st_.user = user;
    // Raising the epoch makes a refresh still running for the previous sign-in discard its
    // outcome. The value is kept so that saveToDisk writes only while this sign-in is the current
    // one.
    epoch = ++st_.epoch;
  }
  logIfAny(saveToDisk(epoch));
  return user;
}

util::Result<SessionUser> AuthSession::Register(const std::string& username, const std::string& email,
                                                const std::string& password) {
  util::json::Value body = {{"username", username}, {"email", email}, {"password", password}};
  // A limit of 0 leaves the client's own 60 s in force. Registering does not sign in: neither the
  // session state nor its file is touched.
  auto parsed = postJSON(user_svc_url_ + "/api/v1/auth/register", body, 0, kAccountTexts);
  if (!parsed) return util::Fail(parsed.error());
  int64_t code = 0;
  std::string message;
  SessionUser user;
  util::json::Reader r(*parsed, "registerResponse");
  r.Int("code", code).Str("message", message).Obj("data", [&](const util::json::Value& d) -> util::Status {
    auto su = SessionUser::FromJSON(d);
    if (!su) return util::Fail(su.error());
    user = std::move(*su);
    return {};
  });
  if (!r.ok()) return util::Fail(r.error()->Wrap(kAccountTexts.parse));
  if (code != 0) return util::Fail(message);
  return user;
}

// Signs out locally first and tells the service last, ignoring the result, so it works without a
// connection too. The refresh token is set aside before clearing because the service call needs
// it.
void AuthSession::Logout() {
  std::string refresh_token;
  {
    util::WriterLock l(mu_);
    refresh_token = std::move(st_.refresh_token);
    st_.access_token.clear();
    // A moved-from string has no defined content, so it is emptied explicitly.
    st_.refresh_token.clear();
    st_.expires_at = util::Time();
    st_.user.reset();
    // Keeps a refresh or save that began earlier from bringing the session back.
    ++st_.epoch;
  }
  logIfAny(removeFile());
  if (refresh_token.empty()) return;
  std::string url = user_svc_url_ + "/api/v1/auth/logout";
  if (!checkURL(url)) return;
  (void)UserServiceClient().Do(jsonPost(url, util::json::Value{{"refresh_token", refresh_token}}, 0));
}

util::Status AuthSession::EnsureValidToken() {
  util::Time expires;
  {
    util::ReaderLock l(mu_);
    if (!signedInLocked()) return util::Fail("not logged in");
    expires = st_.expires_at;
  }
  util::Time now = util::Time::Now();
  // A token that expires at 12:00 is used as it is until just before 11:55; from 11:55 on it is
  // refreshed first.
  if (now < expires.AddSeconds(-kRefreshMarginSeconds)) return {};
  // Read before waiting for refresh_mu_. If two callers both see 4 and the first one's refresh
  // makes it 5, the second finds 5 once it has the lock and returns that refresh's result, success
  // or failure, without sending its own.
  uint64_t seen = refresh_generation_.load();
  logLine(fmt::format("[Auth] Access Token 即将过期或已过期 (expiresAt={}, now={})，尝试刷新...", clock(expires),
                      clock(now)));

  std::vector<std::string> lines;
  util::Status result;
  {
    util::MutexLock rl(refresh_mu_);
    // A refresh that ended while this caller waited is its refresh too.
    if (refresh_generation_.load() != seen) return last_refresh_;
    {
      // A refresh that ended after the expiry was read but before the generation was read does not
      // show in the generation, and a new Login never does. Looking at the state again avoids a
      // needless refresh in both cases.
      util::ReaderLock l(mu_);
      if (signedInLocked() && util::Time::Now() < st_.expires_at.AddSeconds(-kRefreshMarginSeconds)) return {};
    }
    last_refresh_ = refreshAccessToken(lines);
    refresh_generation_.fetch_add(1);
    result = last_refresh_;
  }
  // Lines gathered during the refresh are written only now, so that a slow sink does not hold up
  // callers waiting for refresh_mu_.
  for (const std::string& line : lines) logLine(line);
  return result;
}

util::Result<AuthSession::RefreshAnswer> AuthSession::doRefreshRequest(const std::string& refresh_token) {
  auto parsed = postJSON(user_svc_url_ + "/api/v1/auth/refresh", util::json::Value{{"refresh_token", refresh_token}},
                         kRefreshTimeoutMs, kRefreshTexts);
  if (!parsed) return util::Fail(parsed.error());
  return readTokenAnswer(*parsed, kRefreshTexts.parse);
}

// Runs without holding the session lock across its calls and pauses, so that readers of the
// session are not held up; the outcome is applied only to the sign-in it started from.
util::Status AuthSession::refreshAccessToken(std::vector<std::string>& lines) {
  std::string refresh_token;
  uint64_t epoch;
  {
    // Token and epoch are copied under one lock, so they are sure to belong to the same sign-in.
    util::ReaderLock l(mu_);
    refresh_token = st_.refresh_token;
    epoch = st_.epoch;
  }
  // Applies fn under the write lock when the sign-in is still the one the refresh began with.
  auto stillSame = [&](auto&& fn) {
    util::WriterLock l(mu_);
    // Comparing and applying share one hold of the write lock; otherwise a sign-out could slip in
    // between and be overwritten.
    if (st_.epoch != epoch) return false;
    fn();
    return true;
  };
  // The caller wants a usable session, not this particular refresh: if someone signed in meanwhile
  // the result is success, and after a sign-out it is a failure.
  auto changedMeanwhile = [&]() -> util::Status {
    if (IsLoggedIn()) return {};
    return util::Fail("not logged in");
  };
  auto note = [&](std::string line) {
    if (!line.empty()) lines.push_back(std::move(line));
  };
  // The sign-in is cleared (under the write lock): the line and the file's deletion follow.
  auto cleared = [&] {
    note(kSessionCleared);
    note(removeFile());
  };

  if (refresh_token.empty()) {
    if (!stillSame([&]() REQUIRES(mu_) { clearSessionLocked(); })) return changedMeanwhile();
    cleared();
    return util::Fail("no refresh token");
  }

  util::Error last;
  // Only a missing or unreadable answer is tried again; a refusal by the service ends the loop at
  // once. At 15 s per attempt, this can take up to 45 s plus two pauses, all while the caller
  // holds refresh_mu_.
  for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
    auto a = doRefreshRequest(refresh_token);
    if (!a) {
      last = a.error();
      note(fmt::format("[Auth] refresh attempt {}/{} failed: {}", attempt, kRefreshAttempts, last.message));
      if (attempt < kRefreshAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms_.load()));
      continue;
    }
    if (a->code != 0) {
      note(fmt::format("[Auth] Token 刷新被拒绝: code={}, message={}", a->code, a->message));
      if (!stillSame([&]() REQUIRES(mu_) { clearSessionLocked(); })) return changedMeanwhile();
      cleared();
      return util::Fail("refresh token rejected: " + a->message);
    }
    // The epoch stays as it is, because a refresh continues the same sign-in. The saveToDisk call
    // below relies on that to find its epoch still current.
    bool applied = stillSame([&]() REQUIRES(mu_) {
      st_.access_token = a->access_token;
      st_.refresh_token = a->refresh_token;
      st_.expires_at = util::Time::Now().AddSeconds(a->expires_in);
      st_.user = a->user.value_or(SessionUser{});
    });
    if (!applied) return changedMeanwhile();
    note(saveToDisk(epoch));
    note(fmt::format("[Auth] Token 刷新成功: user={}, newExpiresIn={}s", a->user ? a->user->username : "",
                        a->expires_in));
    return {};
  }
  note(fmt::format("[Auth] Token 刷新最终失败: {}", last.message));
  // Running out of attempts ends the sign-in just as a refusal does, unless another one has taken
  // its place.
  if (!stillSame([&]() REQUIRES(mu_) { clearSessionLocked(); })) return changedMeanwhile();
  cleared();
  return util::Fail(fmt::format("refresh token failed after {} retries: {}", kRefreshAttempts, last.message));
}

// The caller must hold mu_ for writing. The raised epoch also stops a save that has not yet copied
// the state.
void AuthSession::clearSessionLocked() {
  st_.user.reset();
  st_.access_token.clear();
  st_.refresh_token.clear();
  ++st_.epoch;
}

util::Result<ServiceResponse> AuthSession::ProxyRequest(const std::string& method, const std::string& path,
                                                        std::string_view body) {
  if (auto ok = EnsureValidToken(); !ok) return util::Fail(ok.error());
  // Read after EnsureValidToken, so a token renewed just now is the one sent.
  std::string token = GetAccessToken();
  HttpRequest r;
  r.method = method;
  // The base URL has lost its trailing slashes, so path must begin with one.
  r.url = user_svc_url_ + path;
  if (auto ok = checkURL(r.url); !ok) return util::Fail(ok.error());
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // An empty body means the request is sent without any. Whatever status the service answers with
  // is handed to the caller as received.
  if (!body.empty()) r.body = std::string(body);
  return UserServiceClient().Do(r);
}

// ---- the session file ----

std::string AuthSession::saveToDisk(uint64_t epoch) {
  // Held from the epoch check until the file is written. If a sign-out raises the epoch after the
  // check, its removeFile waits here and then deletes what was just written, so no old tokens stay
  // on disk.
  util::MutexLock fl(file_mu_);
  State s;
  {
    util::ReaderLock l(mu_);
    // A later sign-in, sign-out or clearing has written or deleted the file itself.
    if (st_.epoch != epoch) return "";
    // The state is copied so that readers are not held up by the disk.
    s = st_;
  }
  util::json::Ordered o = util::json::Ordered::object();
  o["access_token"] = s.access_token;
  o["refresh_token"] = s.refresh_token;
  o["expires_at"] = s.expires_at.FormatNano();
  o["user"] = s.user ? s.user->ToJSON() : util::json::Ordered(nullptr);
  const std::string text = util::json::DumpIndent(o, "  ");
  return withSessionFile([&](const std::string& path) -> std::string {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
      if (auto ok = util::MakeDirs(dir, 0755); !ok) return "[Auth] 保存会话文件失败: " + ok.error().message;
    }
    // Mode 0600 lets only the owner read the tokens, and the atomic write keeps a crash from
    // leaving half a file.
    if (auto ok = util::WriteFileAtomic(path, text, 0600); !ok) {
      return "[Auth] 保存会话文件失败: " + ok.error().message;
    }
    return "";
  });
}

std::string AuthSession::removeFile() {
  util::MutexLock fl(file_mu_);
  return withSessionFile([](const std::string& path) -> std::string {
    // Its folder is synced too: a sign-out must not come back after a power cut.
    if (auto st = util::RemoveFile(path); !st && !st.error().IsNotExist()) {
      return "[Auth] 删除会话文件失败: " + st.error().message;
    }
    return "";
  });
}

void AuthSession::SetFolderGate(FolderGate gate) {
  util::WriterLock l(mu_);
  gate_ = std::move(gate);
}

// Runs op on the session file's path: the stored one, or with a gate set, the one in the folder
// the gate hands over. The caller must not hold mu_, which is taken here. The gate has to run its
// callback before it returns, as the callback writes to the local out; if it does not run it,
// nothing is reported.
std::string AuthSession::withSessionFile(const std::function<std::string(const std::string& path)>& op) {
  FolderGate gate;
  std::string saved;
  {
    util::ReaderLock l(mu_);
    gate = gate_;
    saved = save_path_;
  }
  if (!gate) return op(saved);
  std::string out;
  gate([&](const std::string& data_path) { out = op(sessionPathIn(data_path)); });
  return out;
}

void AuthSession::loadFromDisk() {
  std::string path = SavePath();
  auto data = util::ReadFile(path);
  if (!data) {
    if (data.error().IsNotExist()) {
      logLine(fmt::format("[Auth] 会话文件不存在: {} (新环境或未登录)", path));
    } else {
      logLine(fmt::format("[Auth] 读取会话文件失败: {}, error={}", path, data.error().message));
    }
    return;
  }
  logLine(fmt::format("[Auth] 读取到会话文件: {} ({} bytes)", path, data->size()));
  auto parsed = parseAnswer(*data);
  // Read into a local state first, so a damaged or incomplete file leaves the current session
  // untouched.
  State s;
  util::Status ok = {};
  if (!parsed) {
    ok = util::Fail(parsed.error());
  } else {
    util::json::Reader r(*parsed, "persistedSession");
    r.Str("access_token", s.access_token)
        .Str("refresh_token", s.refresh_token)
        .Time("expires_at", s.expires_at)
        .Obj("user", [&](const util::json::Value& u) -> util::Status {
          auto su = SessionUser::FromJSON(u);
          if (!su) return util::Fail(su.error());
          s.user = std::move(*su);
          return {};
        });
    ok = r.status();
  }
  if (!ok) {
    logLine("[Auth] 解析会话文件失败: " + ok.error().message);
    return;
  }
  // An expired token is still accepted here, since EnsureValidToken renews it at the next call
  // that needs it.
  if (s.access_token.empty() || !s.user) {
    logLine("[Auth] 会话文件内容无效 (access_token 为空或 user 为空)，保持未登录状态");
    return;
  }
  // The text is built before the fields are moved into the session, which empties s.
  std::string restored = fmt::format("[Auth] 已恢复会话: user={}, id={}, expiresAt={}", s.user->username, s.user->id,
                                     s.expires_at.FormatNano());
  {
    util::WriterLock l(mu_);
    st_.access_token = std::move(s.access_token);
    st_.refresh_token = std::move(s.refresh_token);
    st_.expires_at = s.expires_at;
    st_.user = std::move(s.user);
    ++st_.epoch;
  }
  logLine(restored);
}

void AuthSession::MoveToDataPath(const std::string& data_path) {
  std::string target = sessionPathIn(data_path);
  std::string old;
  bool signed_in;
  uint64_t epoch;
  {
    // Switching the path and noting the sign-in happen under one lock, so a save that starts later
    // already uses the new path and the epoch fits the state seen here.
    util::WriterLock l(mu_);
    old = save_path_;
    if (old == target) return;
    save_path_ = target;
    signed_in = signedInLocked();
    epoch = st_.epoch;
  }
  logLine(fmt::format("[Auth] 会话文件随数据目录迁移: {} -> {}", old, target));
  // Without a sign-in there are no tokens to carry over, and only the path changes.
  if (!signed_in) return;
  // The sign-in is written into the new folder, and the tokens do not stay behind in the old one.
  logIfAny(saveToDisk(epoch));
  util::MutexLock fl(file_mu_);
  // The old file goes only when there is a file at the new path. If the save failed and left none
  // there, the old copy stays.
  if (util::PathExists(target)) (void)util::RemoveFile(old);
}

// ---- a new session ----

std::shared_ptr<AuthSession> NewSession(const std::string& base_url, const std::string& data_path) {
  auto s = std::make_shared<AuthSession>(base_url, data_path);
  logLine(fmt::format("[Auth] 初始化会话: dataPath={}, savePath={}, userSvcURL={}, deviceFP={}", data_path,
                      s->SavePath(), s->BaseURL(), s->DeviceFingerprint()));
  // Loading cannot fail the creation: with no usable file the session simply starts signed out,
  // and the reason is logged.
  s->Load();
  return s;
}

}  // namespace auth

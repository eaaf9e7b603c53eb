#pragma once
// The one sign-in of the process with the remote user service: the access and
// refresh tokens, the access token's expiry and the signed-in user, kept in
// "auth_session.json" in the data folder so that a sign-in survives a restart.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/http_client.h"
#include "util/error.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/rfc3339.h"

namespace auth {

// The signed-in user as the user service describes it.
struct SessionUser {
  std::string id;
  std::string username;
  std::string nickname;
  std::string email;
  std::string avatar_url;
  bool is_active = false;
  std::string created_at;  // passed on unchanged from the service

  util::json::Ordered ToJSON() const;
  static util::Result<SessionUser> FromJSON(const util::json::Value& v);
};

class AuthSession {
 public:
  // Use NewSession, which also logs the session and loads its file.
  AuthSession(std::string base_url, const std::string& data_path);

  bool IsLoggedIn() const;
  std::optional<SessionUser> GetUser() const;
  // The stored access token, without looking at its expiry.
  std::string GetAccessToken() const;
  util::Time ExpiresAt() const;

  // Signs in, replacing any earlier sign-in, and writes the session file.
  util::Result<SessionUser> Login(const std::string& username, const std::string& password);
  // Registers a new account; does not sign in.
  util::Result<SessionUser> Register(const std::string& username, const std::string& email,
                                     const std::string& password);
  // Signs out, deletes the session file and tells the service when a refresh token was held.
  void Logout();
  // Succeeds while the access token has more than five minutes left, else refreshes it.
  util::Status EnsureValidToken();
  // A call to the user service with the current (made valid) access token as bearer.
  util::Result<ServiceResponse> ProxyRequest(const std::string& method, const std::string& path,
                                             std::string_view body);

  // The user service's base URL, trimmed of trailing "/", "," and blanks.
  const std::string& BaseURL() const { return user_svc_url_; }
  // The base URL exactly as it was given.
  const std::string& RawBaseURL() const { return raw_url_; }
  const std::string& DeviceFingerprint() const { return device_fp_; }
  std::string SavePath() const;
  // Moves the session file into another data folder (after a data-folder change).
  void MoveToDataPath(const std::string& data_path);
  // Runs `write` with the data folder that the session file belongs in now, which does not change
  // while it runs: the application passes its store's data folder and holds the store's writes
  // meanwhile, so a data-folder change never meets the file half way, and the file is never
  // written into a folder that the store has left. Without one, the file stays at SavePath().
  using FolderGate = std::function<void(const std::function<void(const std::string& data_path)>& write)>;
  void SetFolderGate(FolderGate gate);

  // Pause between failed refresh attempts (2 s).
  void SetRetryPauseMillis(int64_t ms) { retry_pause_ms_ = ms; }

  // Loads the session file; NewSession calls it once.
  void Load() { loadFromDisk(); }

 private:
  struct State {
    std::string access_token;
    std::string refresh_token;
    util::Time expires_at;
    std::optional<SessionUser> user;
    uint64_t epoch = 0;  // moves at every sign-in, sign-out and clearing
  };
  struct RefreshAnswer {
    int64_t code = 0;
    std::string message;
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0;
    std::optional<SessionUser> user;
  };

  // The refresh's log lines go to `lines`, to be logged once refresh_mu_ is let go.
  util::Status refreshAccessToken(std::vector<std::string>& lines) REQUIRES(refresh_mu_);
  util::Result<RefreshAnswer> doRefreshRequest(const std::string& refresh_token);
  // Reads the answer to a sign-in or a refresh; a malformed one fails with `parse_text` before it.
  static util::Result<RefreshAnswer> readTokenAnswer(const util::json::Value& answer, const char* parse_text);
  // Caller holds mu_ for writing; once the lock is released it logs kSessionCleared and deletes
  // the file (removeFile).
  void clearSessionLocked() REQUIRES(mu_);
  // These two give the log line of a failure ("" when none), for the caller to log with no lock held.
  std::string saveToDisk(uint64_t epoch) EXCLUDES(file_mu_, mu_);
  std::string removeFile() EXCLUDES(file_mu_, mu_);
  // Runs op on the path of the session file in the folder the gate gives (SavePath() without a
  // gate) and gives its outcome.
  std::string withSessionFile(const std::function<std::string(const std::string& path)>& op) EXCLUDES(mu_);
  void loadFromDisk();
  bool signedInLocked() const REQUIRES_SHARED(mu_) { return st_.user.has_value() && !st_.access_token.empty(); }

  mutable util::SharedMutex mu_;
  State st_ GUARDED_BY(mu_);
  std::string save_path_ GUARDED_BY(mu_);
  FolderGate gate_ GUARDED_BY(mu_);
  std::string raw_url_;
  std::string user_svc_url_;
  std::string device_fp_;

  // Serialises the writes and deletions of the session file; taken before mu_, never inside it.
  util::Mutex file_mu_;

  // One refresh at a time; callers that waited for a running refresh take its outcome.
  util::Mutex refresh_mu_;
  std::atomic<uint64_t> refresh_generation_{0};
  util::Status last_refresh_ GUARDED_BY(refresh_mu_);
  std::atomic<int64_t> retry_pause_ms_{2000};
};

// Makes a session over the data folder (logging it) and loads its file.
std::shared_ptr<AuthSession> NewSession(const std::string& base_url, const std::string& data_path);

// Where the session's log lines go: by default the process log on standard error.
using LogSink = std::function<void(const std::string&)>;
void SetLogSink(LogSink sink);

// The device fingerprint "<host>-<user>-quillory", hashed.
std::string GenerateDeviceFingerprint();
// h = h*31 + code point over the text (signed 64-bit, wrapping), printed as signed hexadecimal.
std::string DeviceFingerprintHash(std::string_view text);

}  // namespace auth

#include "auth/session.h"

namespace auth {

namespace {
std::mutex g_mu;
std::shared_ptr<AuthSession> g_session;
}  // namespace

AuthSession::AuthSession(std::string base_url, const std::string& data_path)
    : user_svc_url_(std::move(base_url)), save_path_(data_path + "/auth_session.json") {}

bool AuthSession::IsLoggedIn() const {
  std::shared_lock l(mu_);
  return st_.user.has_value() && !st_.access_token.empty();
}
std::optional<SessionUser> AuthSession::GetUser() const {
  std::shared_lock l(mu_);
  return st_.user;
}
std::string AuthSession::GetAccessToken() const {
  std::shared_lock l(mu_);
  return st_.access_token;
}
util::Time AuthSession::ExpiresAt() const {
  std::shared_lock l(mu_);
  return st_.expires_at;
}
util::Result<SessionUser> AuthSession::Login(const std::string&, const std::string&) {
  return util::Fail("连接用户服务失败: not available");
}
util::Result<SessionUser> AuthSession::Register(const std::string&, const std::string&, const std::string&) {
  return util::Fail("连接用户服务失败: not available");
}
void AuthSession::Logout() {}
util::Status AuthSession::EnsureValidToken() {
  if (!IsLoggedIn()) return util::Fail("not logged in");
  return {};
}
util::Result<ServiceResponse> AuthSession::ProxyRequest(const std::string&, const std::string&, std::string_view) {
  return util::Fail("not logged in");
}
std::string AuthSession::SavePath() const {
  std::shared_lock l(mu_);
  return save_path_;
}
void AuthSession::MoveToDataPath(const std::string&) {}

void InitSession(const std::string& base_url, const std::string& data_path) {
  auto s = std::make_shared<AuthSession>(base_url, data_path);
  std::lock_guard l(g_mu);
  g_session = std::move(s);
}
std::shared_ptr<AuthSession> GetSession() {
  std::lock_guard l(g_mu);
  return g_session;
}
void OnDataPathChanged(const std::string& new_data_path) {
  if (auto s = GetSession()) s->MoveToDataPath(new_data_path);
}

}  // namespace auth

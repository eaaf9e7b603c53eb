// Account routes, relays and the update check.
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"
#include "api/app.h"
#include "auth/http_client.h"
#include "auth/session.h"
#include "errors/errors.h"
#include "middleware/errors.h"
#include "util/json.h"
#include "util/log.h"

namespace api {

namespace {

// The members start out empty, and bindRequired takes a member that is still empty as missing, so
// a default value here would switch off the required check for it.
struct RegisterRequest {
  std::string username;
  std::string email;
  std::string password;
};

struct LoginRequest {
  std::string username;
  std::string password;
};

// The two names serve two failures: a wrong type is reported by key ("RegisterRequest.email"), a
// missing value by field ("RegisterRequest.Email"). The views and the out pointer are borrowed, so
// the text and the target must live until bindRequired returns.
struct RequiredText {
  std::string_view key;    // JSON key
  std::string_view field;  // field name in the failure text
  std::string* out;
};

// Binds required text fields from a JSON body. The failure texts never quote the body: it holds
// a password.
util::Status bindRequired(std::string_view body, std::string_view record, const std::vector<RequiredText>& fields) {
  auto parsed = util::json::Parse(body);
  if (!parsed) {
    std::string msg = parsed.error().message;
    // Whatever the parser adds from this marker on is cut off; a message without the marker is
    // kept whole.
    if (auto pos = msg.find("; last read:"); pos != std::string::npos) msg.resize(pos);
    return util::Fail("invalid request body: " + msg);
  }
  if (!parsed->is_object()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*parsed) + " into value of type " +
                      std::string(record));
  }
  util::json::Reader r(*parsed, std::string(record));
  for (const auto& f : fields) {
    const util::json::Value* v = r.Find(f.key);
    // A null passes the type check but is not copied below, so {"email":null} ends as a missing
    // field and not as a type failure.
    if (v && !v->is_null() && !v->is_string()) {
      return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) + " into field " + std::string(record) +
                        "." + std::string(f.key) + " of type string");
    }
    if (v && v->is_string()) *f.out = v->get<std::string>();
  }
  // Runs after the types of all the fields are checked, so a type failure wins over a missing
  // field: a login body {"password":5} is reported for the type of password, not for the absent
  // username.
  for (const auto& f : fields) {
    // Absent, null and "" all end here as an empty target. A string of blanks is not empty and
    // passes.
    if (f.out->empty()) {
      return util::Fail("Key: '" + std::string(record) + "." + std::string(f.field) + "' Error:Field validation for '" +
                        std::string(f.field) + "' failed on the 'required' tag");
    }
  }
  return {};
}

// Shared success answer of register and login; only the HTTP status differs, 201 for a new account
// and 200 for a login.
void writeUser(http::Context& c, int status, const auth::SessionUser& u) {
  util::json::Ordered body = util::json::Ordered::object();
  body["code"] = 0;
  body["data"] = u.ToJSON();
  c.JSON(status, util::json::Dump(body));
}

void handleRegister(http::Context& c) {
  RegisterRequest req;
  auto bound = bindRequired(c.Body(), "RegisterRequest",
                            {{"username", "Username", &req.username},
                             {"email", "Email", &req.email},
                             {"password", "Password", &req.password}});
  if (!bound) {
    middleware::WriteInvalidRequestError(c, bound.error().message, bound.error());
    return;
  }
  auto session = AppOf(c).Session();
  // A null session is turned into a failed result, so the single check below covers it as well and
  // the user is read only on success.
  util::Result<auth::SessionUser> user =
      session ? session->Register(req.username, req.email, req.password) : util::Fail("sign-in session not started");
  if (!user) {
    middleware::WriteError(c, errors::New(errors::ErrResourceAlreadyExists, "用户名或邮箱已被注册", user.error()));
    return;
  }
  writeUser(c, 201, *user);
}

void handleLogin(http::Context& c) {
  LoginRequest req;
  auto bound = bindRequired(c.Body(), "LoginRequest",
                            {{"username", "Username", &req.username}, {"password", "Password", &req.password}});
  if (!bound) {
    middleware::WriteInvalidRequestError(c, bound.error().message, bound.error());
    return;
  }
  auto session = AppOf(c).Session();
  // As in handleRegister, a null session becomes a failed result. The failure's own text goes to
  // the client here, so what Login reports is what the user sees.
  util::Result<auth::SessionUser> user =
      session ? session->Login(req.username, req.password) : util::Fail("sign-in session not started");
  if (!user) {
    middleware::WriteAuthenticationError(c, user.error().message);
    return;
  }
  writeUser(c, 200, *user);
}

// The answer is the same with or without a session, so a front end can call it in either state.
void handleLogout(http::Context& c) {
  if (auto session = AppOf(c).Session()) session->Logout();
  c.JSON(200, R"({"code":0,"message":"ok"})");
}

void handleStatus(http::Context& c) {
  auto session = AppOf(c).Session();
  util::json::Ordered data = util::json::Ordered::object();
  std::optional<auth::SessionUser> user;
  // The order matters: the token is checked only for a signed-in session, and the user is read
  // only after that check succeeds. If it fails, the user stays unset and the caller is shown as
  // signed out.
  if (session && session->IsLoggedIn() && session->EnsureValidToken()) user = session->GetUser();
  // Both keys come from the same optional, so logged_in is true exactly when user is filled;
  // otherwise user is written as an explicit null and the key is still there.
  data["logged_in"] = user.has_value();
  data["user"] = user ? user->ToJSON() : util::json::Ordered(nullptr);
  util::json::Ordered body = util::json::Ordered::object();
  body["code"] = 0;
  body["data"] = std::move(data);
  c.JSON(200, util::json::Dump(body));
}

// Relays a signed-in call to the user service and answers with its status and body unchanged.
void proxyUserSvcWithBody(http::Context& c, const std::string& method, const std::string& path,
                          std::string_view body) {
  auto session = AppOf(c).Session();
  // A null session and a signed-out one get the same permission error, before anything is sent to
  // the user service.
  if (!session || !session->IsLoggedIn()) {
    middleware::WritePermissionError(c, "未登录");
    return;
  }
  // Only the method and the path are logged. The body must stay out of the log, as it carries
  // passwords for change-password.
  util::Logf("[AuthProxy] {} {}", method, path);
  auto resp = session->ProxyRequest(method, path, body);
  if (!resp) {
    util::Logf("[AuthProxy] Error: {}", resp.error().message);
    middleware::WriteInternalServerError(c, resp.error());
    return;
  }
  util::Logf("[AuthProxy] Response: {}", resp->status);
  // Whatever status a successful result carries is passed on, error statuses included; only a
  // failed result takes the branch above. The body is moved out, so resp->body must not be read
  // afterwards.
  c.Data(resp->status, "application/json", std::move(resp->body));
}

// The body goes on unparsed, so its checking is left to the user service. The sign-in check
// happens inside proxyUserSvcWithBody.
void handleChangePassword(http::Context& c) {
  proxyUserSvcWithBody(c, "POST", "/api/v1/auth/change-password", c.Body());
}

// Feedback needs no sign-in: the stored token goes along when there is one, as it is.
void handleSubmitFeedback(http::Context& c) {
  util::LogLine("[AuthProxy] POST /api/v1/feedback");
  auto session = AppOf(c).Session();
  if (!session) {
    middleware::WriteShortError(c, 500, "sign-in session not started");
    return;
  }
  std::string token = session->IsLoggedIn() ? session->GetAccessToken() : std::string();
  // The request is built by hand because proxyUserSvcWithBody refuses a caller who is not signed
  // in.
  auth::HttpRequest req;
  req.method = "POST";
  req.url = session->BaseURL() + "/api/v1/feedback";
  req.body = c.Body();
  // This assignment replaces the whole header list, so it has to come before the headers appended
  // below.
  req.headers = {{"Content-Type", "application/json"}};
  // Without a token the header is left out altogether, rather than sent as "Bearer " with nothing
  // after it.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // Names the client's address, since the user service otherwise sees this relay as the sender.
  req.headers.emplace_back("X-Forwarded-For", c.ClientIP());
  auto resp = auth::UserServiceClient().Do(req);
  if (!resp) {
    util::Logf("[AuthProxy] Error: {}", resp.error().message);
    middleware::WriteShortError(c, 500, resp.error().message);
    return;
  }
  c.Data(resp->status, "application/json", std::move(resp->body));
}

// A query value escaped as a URL query component (a blank as "+").
std::string queryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: as a negative char, a byte above 127 would be invalid input
  // for isalnum and would index outside kHex.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      // The high four bits give the first digit and the low four the second, so "/" (0x2F) becomes
      // "%2F". A literal "+" becomes "%2B" and cannot be mistaken for a blank: "1+b 2" gives
      // "1%2Bb+2".
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// Asks the user service whether a newer version exists; any failure answers "no update".
void checkForUpdates(http::Context& c) {
  // An absent parameter becomes an empty string and is still sent, as "version=" with no value.
  std::string version = c.Query("version").value_or("");
  std::string platform = c.Query("platform").value_or("");
  std::string arch = c.Query("arch").value_or("");
  auto noUpdate = [&] { c.JSON(200, R"({"code":0,"data":{"hasUpdate":false}})"); };

  auto session = AppOf(c).Session();
  if (!session) return noUpdate();
  auth::HttpRequest req;
  req.method = "GET";
  // Each value is escaped, so an "&" or "=" inside one cannot start another parameter.
  req.url = session->RawBaseURL() + "/api/v1/updates/check?version=" + queryEscape(version) +
            "&platform=" + queryEscape(platform) + "&arch=" + queryEscape(arch);
  auto resp = auth::UpdateCheckClient().Do(req);
  if (!resp) return noUpdate();
  auto parsed = util::json::Parse(resp->body);
  if (!parsed) return noUpdate();

  bool has_update = false, mandatory = false;
  std::string current, latest, notes, date;
  util::json::Value manifest;
  util::json::Reader r(*parsed, "UpdateCheckResult");
  // A field the reader rejects fails the whole read, and the client then gets "no update" rather
  // than a partly filled answer.
  r.Bool("hasUpdate", has_update)
      .Str("currentVersion", current)
      .Str("latestVersion", latest)
      .Str("releaseNotes", notes)
      .Str("releaseDate", date)
      .Bool("isMandatory", mandatory)
      .Raw("manifest", manifest);
  if (!r.ok()) return noUpdate();
  // The answer is rebuilt from the fields read above, so other keys the service may send are
  // dropped. The manifest is passed on without looking inside it.
  util::json::Value data = {{"hasUpdate", has_update},       {"currentVersion", current},
                            {"latestVersion", latest},       {"releaseNotes", notes},
                            {"releaseDate", date},           {"isMandatory", mandatory},
                            {"manifest", manifest}};
  c.JSON(200, util::json::Dump(util::json::Value{{"code", 0}, {"data", data}}));
}

}  // namespace

// The paths are relative to the group given by the caller, which supplies any prefix.
void SetupAuthRoutes(http::RouterGroup& group) {
  group.POST("/auth/register", handleRegister);
  group.POST("/auth/login", handleLogin);
  group.POST("/auth/logout", handleLogout);
  group.GET("/auth/status", handleStatus);
  group.POST("/auth/change-password", handleChangePassword);
  group.POST("/feedback", handleSubmitFeedback);
}

// Kept apart from the account routes, so a caller can put the update check on a different group.
void SetupUpdateRoutes(http::RouterGroup& group) { group.GET("/updates/check", checkForUpdates); }

}  // namespace api

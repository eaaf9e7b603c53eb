/*
 * Turns failures into JSON replies. The specific writers build an AppError with a default text
 * where theirs is empty, and WriteWithRequestID stamps it and passes it to WriteError, which
 * writes the body. WriteShortError skips AppError altogether. Both kinds of reply pass their
 * message through RelativeToDataFolder, with the folder asked from a source that is shared by all
 * requests and guarded by a mutex.
 */
#include "middleware/errors.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/json.h"
#include "util/mutex.h"
#include "util/rfc3339.h"

namespace middleware {
namespace {

// Read again at each call; an unset variable counts as not development, and the null test must
// come before strcmp.
bool Development() {
  const char* env = std::getenv("ENVIRONMENT");
  return env && std::strcmp(env, "development") == 0;
}

util::Mutex data_folder_mu;
std::function<std::string(const http::Context&)> data_folder_source GUARDED_BY(data_folder_mu);

void WriteWithRequestID(http::Context& c, errors::AppError err) {
  err.WithRequestID(GetRequestID(c));
  WriteError(c, err);
}

}  // namespace

namespace {

std::string DataFolder(const http::Context& c) {
  // The source is copied under the lock and called after its release, so a slow source holds up no
  // other request and one that sets a new source cannot deadlock. With no source set the folder is
  // empty, which leaves messages unchanged.
  std::function<std::string(const http::Context&)> source;
  {
    util::MutexLock g(data_folder_mu);
    source = data_folder_source;
  }
  return source ? source(c) : std::string();
}

}  // namespace

std::string GetRequestID(const http::Context& c) { return c.Get("request_id").value_or(""); }

void WriteError(http::Context& c, const errors::AppError& err) {
  std::string request_id = GetRequestID(c);
  util::json::Ordered body = util::json::Ordered::object();
  body["code"] = -1;
  body["message"] = RelativeToDataFolder(DataFolder(c), err.Message);
  body["error_code"] = err.Code.Code;
  body["timestamp"] = util::Time::Now().Format();
  if (!request_id.empty()) body["request_id"] = request_id;
  if (Development()) {
    util::json::Ordered details = util::json::Ordered::object();
    details["description"] = err.Code.Description;
    details["stack_trace"] = err.StackTrace;
    body["details"] = std::move(details);
  }
  c.JSON(err.Code.HTTPStatus, util::json::Dump(body));
}

void WriteValidationError(http::Context& c, std::string_view field, std::string_view message) {
  auto err = errors::New(errors::ErrValidationFailed, std::string(message));
  // The field name stays in the error's context; WriteError does not put it in the reply, so the
  // message must make sense alone.
  err.WithContext("field", std::string(field));
  WriteWithRequestID(c, std::move(err));
}

void WriteNotFoundError(http::Context& c, std::string_view resource, std::string_view id) {
  std::string message = resource.empty() ? std::string("请求的资源不存在") : std::string(resource) + "不存在";
  auto err = errors::New(errors::ErrResourceNotFound, std::move(message));
  err.WithContext("resource_type", std::string(resource)).WithContext("resource_id", std::string(id));
  WriteWithRequestID(c, std::move(err));
}

void WriteInternalServerError(http::Context& c, std::optional<util::Error> cause) {
  // The message is fixed and the cause is only attached to the error, so the cause never becomes
  // the reply's message.
  WriteWithRequestID(c, errors::New(errors::ErrInternalServerError, "服务器内部错误", std::move(cause)));
}

void WriteInvalidRequestError(http::Context& c, std::string_view message, std::optional<util::Error> cause) {
  std::string text = message.empty() ? std::string("请求参数无效") : std::string(message);
  WriteWithRequestID(c, errors::New(errors::ErrInvalidRequest, std::move(text), std::move(cause)));
}

void WriteAuthenticationError(http::Context& c, std::string_view message) {
  std::string text = message.empty() ? std::string("认证失败") : std::string(message);
  WriteWithRequestID(c, errors::New(errors::ErrAuthFailed, std::move(text)));
}

void WritePermissionError(http::Context& c, std::string_view message) {
  std::string text = message.empty() ? std::string("权限不足") : std::string(message);
  WriteWithRequestID(c, errors::New(errors::ErrPermissionDenied, std::move(text)));
}

void WriteShortError(http::Context& c, int status, std::string_view message) {
  util::json::Ordered body = util::json::Ordered::object();
  body["code"] = -1;
  body["message"] = RelativeToDataFolder(DataFolder(c), message);
  c.JSON(status, util::json::Dump(body));
}

void SetDataFolderSource(std::function<std::string(const http::Context&)> source) {
  util::MutexLock g(data_folder_mu);
  data_folder_source = std::move(source);
}

std::string RelativeToDataFolder(std::string_view root_in, std::string_view message) {
  std::string root(root_in);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root or "/" is never replaced: "/" would match every slash in the message.
  if (root.size() <= 1 || message.find(root) == std::string_view::npos) return std::string(message);
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    // With root "/srv/q", "open /srv/q/novels/x: denied" becomes "open novels/x: denied", "/srv/q:
    // denied" becomes ".: denied", and "/srv/q2/x" stays whole. Each branch moves i past the
    // match, so the loop always advances.
    size_t at = message.find(root, i);
    if (at == std::string_view::npos) break;
    size_t end = at + root.size();
    out.append(message.substr(i, at - i));
    if (end < message.size() && message[end] == '/') {
      i = end + 1;  // "<root>/novels/x" is shown as "novels/x"
    } else if (end == message.size() || message[end] == ':' || message[end] == ' ' || message[end] == '"' ||
               message[end] == '\'') {
      out.push_back('.');
      i = end;
    } else {
      out.append(root);  // a longer name that only begins like the folder
      i = end;
    }
  }
  // Copies what follows the last match; i is at most the message's size, where substr gives empty
  // text.
  out.append(message.substr(i));
  return out;
}

}  // namespace middleware

#include "middleware/middleware.h"

#include <chrono>

#include "middleware/origin.h"
#include "util/id.h"
#include "util/json.h"

namespace middleware {
namespace {

bool IsOwnOrigin(std::string_view origin, const std::string& host) {
  return origin == "http://" + host || origin == "https://" + host;
}

void Refuse(http::Context& c) {
  c.JSON(403, R"({"code":403,"message":"origin not allowed"})");
  c.Abort();
}

}  // namespace

void HostCheckMiddleware(http::Context& c) {
  auto host = c.GetHeader("Host");
  if (host && !IsLocalHost(*host)) {
    c.JSON(403, R"({"code":403,"message":"host not allowed"})");
    c.Abort();
    return;
  }
  c.Next();
}

void CORSMiddleware(http::Context& c) {
  auto origin = c.GetHeader("Origin");
  std::string host = c.Host();
  if (!origin || origin->empty()) {
    // No Origin: curl, the desktop shell's own client, or a page of another site that the browser
    // sends without one (an image, a link); the browser names the last kind.
    const std::string& path = c.Path();
    if ((path == "/api" || path.starts_with("/api/")) &&
        c.GetHeader("Sec-Fetch-Site").value_or("") == "cross-site") {
      return Refuse(c);
    }
    c.Next();
    return;
  }
  if (IsOwnOrigin(*origin, host)) {
    c.Next();
    return;
  }
  // A page of an untrusted origin gets nothing, not even a GET that it could not read: a read can
  // still call the writer's provider or the user service.
  if (!IsTrustedOrigin(*origin, host)) return Refuse(c);
  if (c.Method() == "OPTIONS") {
    c.SetHeader("Access-Control-Allow-Origin", *origin);
    c.ResponseHeaders().Add("Vary", "Origin");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization,Accept");
    c.SetHeader("Access-Control-Max-Age", "43200");
    c.Status(204);
    c.Abort();
    return;
  }
  c.SetHeader("Access-Control-Allow-Origin", *origin);
  c.ResponseHeaders().Add("Vary", "Origin");
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  c.SetHeader("Access-Control-Expose-Headers", "Content-Length");
  c.Next();
}

void RequestIDMiddleware(http::Context& c) {
  std::string id = util::GenerateID();
  c.SetHeader("X-Request-ID", id);
  c.Set("request_id", std::move(id));
  c.Next();
}

http::Handler ErrorHandlingMiddleware(std::shared_ptr<const logging::Logger> logger) {
  return [logger](http::Context& c) {
    std::string request_id = c.Get("request_id").value_or("");
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The fields object written straight as text, its keys in sorted order.
    std::string fields;
    fields.reserve(160 + c.Path().size());
    fields += "{\"client_ip\":";
    util::json::AppendQuoted(fields, c.ClientIP());
    fields += ",\"duration_ms\":";
    fields += std::to_string(ms.count());
    fields += ",\"method\":";
    util::json::AppendQuoted(fields, c.Method());
    fields += ",\"path\":";
    util::json::AppendQuoted(fields, c.Path());
    fields += ",\"request_id\":";
    util::json::AppendQuoted(fields, request_id);
    fields += ",\"status_code\":";
    fields += std::to_string(c.StatusCode());
    fields += ",\"user_agent\":";
    util::json::AppendQuoted(fields, c.UserAgent());
    fields += "}";
    logger->InfoFieldsText("HTTP request completed", fields, request_id);
  };
}

}  // namespace middleware

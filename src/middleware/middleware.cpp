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

bool HostRefused(const http::HeadFacts& f) { return f.host && !IsLocalHost(*f.host); }

bool OriginRefused(const http::HeadFacts& f) {
  std::string_view host = f.host.value_or("");
  if (!f.origin || f.origin->empty()) {
    // No Origin: curl, the desktop shell's own client, or a page of another site that the browser
    // sends without one (an image, a link); the browser names the last kind.
    return (f.path == "/api" || f.path.starts_with("/api/")) && f.fetch_site.value_or("") == "cross-site";
  }
  if (IsOwnOrigin(*f.origin, std::string(host))) return false;
  // A page of an untrusted origin gets nothing, not even a GET that it could not read: a read can
  // still call the writer's provider or the user service.
  return !IsTrustedOrigin(*f.origin, host);
}

}  // namespace

bool RefusesHead(const http::HeadFacts& f) { return HostRefused(f) || OriginRefused(f); }

void HostCheckMiddleware(http::Context& c) {
  if (HostRefused(http::FactsOf(c.Req()))) {
    c.JSON(403, R"({"code":403,"message":"host not allowed"})");
    c.Abort();
    return;
  }
  c.Next();
}

void CORSMiddleware(http::Context& c) {
  const http::HeadFacts facts = http::FactsOf(c.Req());
  if (OriginRefused(facts)) return Refuse(c);
  auto origin = facts.origin;
  if (!origin || origin->empty() || IsOwnOrigin(*origin, std::string(facts.host.value_or("")))) {
    c.Next();
    return;
  }
  if (c.Method() == "OPTIONS") {
    c.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
    c.ResponseHeaders().Add("Vary", "Origin");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization,Accept");
    c.SetHeader("Access-Control-Max-Age", "43200");
    c.Status(204);
    c.Abort();
    return;
  }
  c.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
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

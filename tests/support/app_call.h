#pragma once
// One HTTP request to the test application, for API tests. Header only: the API test program
// links the whole back end.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "auth/http_client.h"
#include "support/test_app.h"

namespace testing_support {

// Sends the body as JSON (none for GET); a failed transfer fails the test and gives an empty answer.
inline auth::ServiceResponse CallApp(const TestApp& app, const std::string& method, const std::string& path,
                                     std::string body = {}) {
  static const auth::HttpClient client(auth::ClientOptions{.total_timeout_ms = 30000});
  auth::HttpRequest r;
  r.method = method;
  r.url = app.base_url + path;
  r.headers.emplace_back("Content-Type", "application/json");
  if (method != "GET") r.body = std::move(body);
  auto resp = client.Do(r);
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
  return resp.value_or(auth::ServiceResponse{});
}

}  // namespace testing_support

/*
 * Sends made-up requests through the CORS, request id and logging middleware and checks the
 * answer, whether the handler was reached, and what went to standard error. RunPipeline puts the
 * three in front of a handler and returns the outcome as a Pipeline; the host check is not among
 * them, so its test builds a chain of its own. CORS stands first, which lets a preflight end
 * before an id is made or an entry written. Tests that read the log must create the StderrCapture
 * before they run the pipeline.
 */
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "middleware/chain_fixture.h"
#include "middleware/origin.h"
#include "support/capture.h"
#include "util/id.h"
#include "util/json.h"

namespace {

using middleware_test::MakeRequest;
using middleware_test::RunChain;

// The router's chain: CORS, request id, the completed-request entry, then the handler.
struct Pipeline {
  // Stays false when a middleware answers by itself and the chain never gets to the last step.
  bool handler_ran = false;
  middleware_test::Run run;
};

// Without a handler the last step answers 200 with a small JSON body, enough for tests that look
// only at what the middleware does.
Pipeline RunPipeline(http::Request req, http::Handler handler = nullptr) {
  Pipeline p;
  auto logger = std::make_shared<logging::Logger>("backend-api");
  http::HandlerChain chain{middleware::CORSMiddleware, middleware::RequestIDMiddleware,
                           middleware::ErrorHandlingMiddleware(logger)};
  // Holds p by reference, which works because RunChain has run the whole chain before p is
  // returned.
  chain.push_back([&p, handler](http::Context& c) {
    p.handler_ran = true;
    if (handler) {
      handler(c);
    } else {
      c.JSON(200, R"({"code":0})");
    }
  });
  p.run = RunChain(std::move(req), std::move(chain));
  return p;
}

TEST(CORS, TrustedAndUntrustedOrigins) {
  const std::string host = "127.0.0.1:18080";
  middleware::SetTrustedOrigins("tauri://localhost");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* origin;      // nullptr: no Origin header
    const char* fetch_site;  // nullptr: no Sec-Fetch-Site header
    int status;
    bool handler_runs;
    const char* allow_origin;  // nullptr: no CORS headers at all
  } cases[] = {
      {"no origin", "POST", "/api/novels", nullptr, nullptr, 200, true, nullptr},
      {"own page", "GET", "/api/novels", nullptr, "same-origin", 200, true, nullptr},
      {"loopback page, no origin", "GET", "/api/novels", nullptr, "same-site", 200, true, nullptr},
      {"typed address", "GET", "/api/novels", nullptr, "none", 200, true, nullptr},
      {"image on another site", "GET", "/api/novels", nullptr, "cross-site", 403, false, nullptr},
      {"link on another site", "GET", "/api", nullptr, "cross-site", 403, false, nullptr},
      {"front end from a link", "GET", "/index.html", nullptr, "cross-site", 200, true, nullptr},
      {"own host", "PUT", "/api/novels", "http://127.0.0.1:18080", nullptr, 200, true, nullptr},
      {"loopback GET", "GET", "/api/novels", "http://localhost:5173", "cross-site", 200, true,
       "http://localhost:5173"},
      {"loopback POST", "POST", "/api/novels", "http://localhost:5173", nullptr, 200, true, "http://localhost:5173"},
      {"desktop shell", "DELETE", "/api/novels", "tauri://localhost", nullptr, 200, true, "tauri://localhost"},
      {"trusted preflight", "OPTIONS", "/api/novels", "http://[::1]:3000", nullptr, 204, false, "http://[::1]:3000"},
      {"sandboxed frame GET", "GET", "/api/novels", "null", "cross-site", 403, false, nullptr},
      {"sandboxed frame POST", "POST", "/api/novels", "null", nullptr, 403, false, nullptr},
      {"file page", "GET", "/api/novels", "file://", nullptr, 403, false, nullptr},
      {"extension page", "GET", "/api/novels", "chrome-extension://abc", nullptr, 403, false, nullptr},
      {"foreign preflight", "OPTIONS", "/api/novels", "https://evil.example", nullptr, 403, false, nullptr},
      {"foreign POST", "POST", "/api/novels", "https://evil.example", nullptr, 403, false, nullptr},
      {"foreign DELETE", "DELETE", "/api/novels", "https://evil.example", nullptr, 403, false, nullptr},
      {"foreign GET", "GET", "/api/novels", "https://evil.example", "cross-site", 403, false, nullptr},
      {"foreign GET of a page", "GET", "/", "https://evil.example", nullptr, 403, false, nullptr},
      {"foreign GET of health", "GET", "/health", "https://evil.example", nullptr, 403, false, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    if (c.fetch_site) headers.emplace_back("Sec-Fetch-Site", c.fetch_site);
    // The check the server asks before it reads a body refuses exactly what the middleware does.
    EXPECT_EQ(middleware::RefusesHead(http::FactsOf(MakeRequest(c.method, c.path, headers))), c.status == 403)
        << c.name;
    // The request is built a second time because RunPipeline consumes the one it is given.
    auto p = RunPipeline(MakeRequest(c.method, c.path, headers));
    const auto& h = p.run.answer.headers;
    EXPECT_EQ(p.run.answer.status, c.status) << c.name;
    EXPECT_EQ(p.handler_ran, c.handler_runs) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(p.run.answer.body, R"({"code":403,"message":"origin not allowed"})") << c.name;
    }
    // The answer names the caller's own origin instead of "*", which browsers do not accept
    // together with credentials. Vary: Origin keeps a cache from giving one origin's answer to
    // another.
    if (c.allow_origin) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin").value_or(""), c.allow_origin) << c.name;
      EXPECT_EQ(h.Get("Vary").value_or(""), "Origin") << c.name;
      EXPECT_EQ(h.Get("Access-Control-Allow-Credentials").value_or(""), "true") << c.name;
    } else {
      // The headers must be missing, not empty, both for refused requests and for those that need
      // no CORS answer.
      for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                               "Access-Control-Allow-Methods", "Access-Control-Expose-Headers"}) {
        EXPECT_FALSE(h.Get(name).has_value()) << c.name << ": " << name;
      }
    }
  }
  // The list is shared by the whole process, so it is emptied for the tests that follow.
  middleware::SetTrustedOrigins("");
}

TEST(HostCheck, TheHeadCheckRefusesAForeignHostAsTheMiddlewareDoes) {
  for (const auto& [host, refused] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:18080", false}, {"localhost", false}, {"[::1]:9", false}, {"evil.example", true},
           {"evil.example:18080", true}}) {
    auto req = MakeRequest("POST", "/api/novels", {{"Host", host}});
    // Has to come before RunChain, which takes the request over by move. The port plays no part:
    // evil.example is refused with and without one.
    EXPECT_EQ(middleware::RefusesHead(http::FactsOf(req)), refused) << host;
    auto run = RunChain(std::move(req), {middleware::HostCheckMiddleware, [](http::Context& c) { c.JSON(200, "{}"); }});
    EXPECT_EQ(run.answer.status, refused ? 403 : 200) << host;
  }
}

TEST(CORS, PreflightHeadersAndNoRequestIdOrEntry) {
  testing_support::StderrCapture cap;
  auto p = RunPipeline(MakeRequest("OPTIONS", "/api/novels",
                                   {{"Host", "127.0.0.1:18080"}, {"Origin", "http://localhost:5173"}}));
  const auto& h = p.run.answer.headers;
  EXPECT_EQ(p.run.answer.status, 204);
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods").value_or(""), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers").value_or(""), "Origin,Content-Type,Authorization,Accept");
  // Seconds: 43200 is 12 hours, during which a browser may reuse the preflight answer.
  EXPECT_EQ(h.Get("Access-Control-Max-Age").value_or(""), "43200");
  // No id header and no log entry show that the preflight ended in the CORS step and did not go on
  // down the chain.
  EXPECT_FALSE(h.Get("X-Request-ID").has_value());
  EXPECT_EQ(cap.Text().find("HTTP request completed"), std::string::npos) << cap.Text();
}

TEST(CORS, TrustedRequestExposesContentLength) {
  // The host "h:1" does not match the origin, so the trust here comes from the origin being a
  // loopback address.
  auto p = RunPipeline(MakeRequest("GET", "/api/novels", {{"Host", "h:1"}, {"Origin", "http://localhost:5173"}}));
  EXPECT_EQ(p.run.answer.headers.Get("Access-Control-Expose-Headers").value_or(""), "Content-Length");
}

TEST(RequestID, FreshUuidInHeaderContextAndEntry) {
  testing_support::StderrCapture cap;
  auto a = RunPipeline(MakeRequest("GET", "/api/novels", {{"User-Agent", "ua/1"}, {"X-Forwarded-For", "10.1.2.3"}}),
                       [](http::Context& c) { c.String(201, "made"); });
  auto b = RunPipeline(MakeRequest("GET", "/api/novels"));
  std::string id = a.run.answer.headers.Get("X-Request-ID").value_or("");
  EXPECT_TRUE(util::LooksLikeUUID(id)) << id;
  // In the 8-4-4-4-12 form, index 14 is the first character of the third group (8 + 1 + 4 + 1),
  // where a UUID keeps its version.
  EXPECT_EQ(id[14], '4') << "version 4";
  EXPECT_EQ(a.run.request_id, id);
  EXPECT_NE(b.run.answer.headers.Get("X-Request-ID").value_or(""), id);

  // The completed-request entry of the first request.
  std::string out = cap.Text();
  // The capture holds the entries of both requests, so the id is used to find the first one's
  // line. The line then runs from after the newline before the id, or from the start of the text
  // if there is none, to the next newline.
  size_t at = out.find(id);
  ASSERT_NE(at, std::string::npos) << out;
  size_t line_start = out.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string line = out.substr(line_start, out.find('\n', at) - line_start);
  // Skips the date prefix, which is not part of the JSON.
  auto v = util::json::Parse(line.substr(line.find('{')));
  ASSERT_TRUE(v.has_value()) << line;
  EXPECT_EQ((*v)["message"], "HTTP request completed");
  EXPECT_EQ((*v)["level"], "INFO");
  EXPECT_EQ((*v)["service"], "backend-api");
  EXPECT_EQ((*v)["request_id"], id);
  const auto& f = (*v)["fields"];
  EXPECT_EQ(f["method"], "GET");
  EXPECT_EQ(f["path"], "/api/novels");
  EXPECT_EQ(f["status_code"], 201);
  EXPECT_TRUE(f["duration_ms"].is_number_integer());
  EXPECT_EQ(f["request_id"], id);
  EXPECT_EQ(f["user_agent"], "ua/1");
  EXPECT_EQ(f["client_ip"], "10.1.2.3");
}

TEST(RequestLog, FieldsAreWrittenInTheSerializersFormWithSortedKeys) {
  testing_support::StderrCapture cap;
  // Together the two texts hold markup characters, quotes, a backslash and a byte that is not
  // valid UTF-8.
  const std::string path = "/a<b>&\"c\\", agent = "ua \"x\" <\xff>";
  RunPipeline(MakeRequest("GET", path, {{"User-Agent", agent}}), [](http::Context& c) { c.String(404, "no"); });
  std::string out = cap.Text();
  size_t at = out.find("\"fields\":");
  ASSERT_NE(at, std::string::npos) << out;
  auto entry = util::json::Parse(out.substr(out.find('{')));
  ASSERT_TRUE(entry.has_value()) << out;
  // What the serializer writes for the same values: keys sorted, <>& escaped, bad UTF-8 replaced.
  util::json::Value fields = (*entry)["fields"];
  // The raw inputs replace the parsed values, so that Dump escapes them afresh. The id and the
  // duration keep their logged values, as the test cannot know them beforehand.
  fields["path"] = path;
  fields["user_agent"] = agent;
  std::string want = util::json::Dump(fields);
  // The text "fields": with its quotes and colon is 9 characters long, so the comparison starts at
  // the opening brace of the object.
  EXPECT_EQ(out.substr(at + 9, want.size()), want) << out;
  EXPECT_NE(want.find("\\u003cb\\u003e\\u0026"), std::string::npos) << want;
  EXPECT_NE(want.find("\\ufffd"), std::string::npos) << want;
  EXPECT_EQ((*entry)["fields"]["status_code"], 404);
}

TEST(RequestLog, StatusIs200WhenTheHandlerWroteNone) {
  testing_support::StderrCapture cap;
  // The handler sets no status and writes no body; the entry must show 200 and not an unset value.
  RunPipeline(MakeRequest("GET", "/quiet"), [](http::Context&) {});
  EXPECT_NE(cap.Text().find(R"("status_code":200)"), std::string::npos) << cap.Text();
}

TEST(RequestLog, NoEntryWhenTheHandlerThrows) {
  testing_support::StderrCapture cap;
  // The exception passes through the middleware to the caller, and the entry that would follow a
  // finished handler is skipped.
  EXPECT_THROW(RunPipeline(MakeRequest("GET", "/boom"), [](http::Context&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cap.Text().find("HTTP request completed"), std::string::npos) << cap.Text();
}

}  // namespace

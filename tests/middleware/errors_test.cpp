/*
 * Runs each error writer in a short handler chain and checks the status, the header and the JSON
 * body of the answer. Write can put a step that stores a request id before the writer, RunChain
 * runs the chain without a socket, and Body parses what was recorded. Two settings outlive a
 * single request: the ENVIRONMENT variable and the data folder source. The tests that change them
 * clear them again at their end, since the details and messages other tests compare depend on
 * them.
 */
#include "middleware/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "middleware/chain_fixture.h"
#include "util/json.h"

namespace {

using middleware_test::MakeRequest;
using middleware_test::RunChain;

// A body that does not parse is recorded as a failure and becomes a null value, so the caller can
// go on with its other checks.
util::json::Value Body(const middleware_test::Run& r) {
  auto v = util::json::Parse(r.answer.body);
  EXPECT_TRUE(v.has_value()) << r.answer.body;
  return v ? *v : util::json::Value();
}

// Runs one writer with a request id in the context (or none).
middleware_test::Run Write(const std::function<void(http::Context&)>& writer, bool with_id = true) {
  http::HandlerChain chain;
  // Stands in for the request id middleware: the id has to be in the context before the writer
  // runs, because the writer reads it from there.
  if (with_id) chain.push_back([](http::Context& c) { c.Set("request_id", "rid-1"); c.Next(); });
  chain.push_back(writer);
  return RunChain(MakeRequest("GET", "/x"), std::move(chain));
}

TEST(ErrorWriters, StatusCodeAndMessage) {
  // An empty word or message selects the writer's default text: "章节" gives "章节不存在", while "" gives
  // "请求的资源不存在".
  struct Case {
    const char* name;
    std::function<void(http::Context&)> writer;
    int status;
    const char* error_code;
    const char* message;
  } cases[] = {
      {"not found with word", [](http::Context& c) { middleware::WriteNotFoundError(c, "章节", "c1"); }, 404,
       "RESOURCE_NOT_FOUND", "章节不存在"},
      {"not found without word", [](http::Context& c) { middleware::WriteNotFoundError(c, "", "c1"); }, 404,
       "RESOURCE_NOT_FOUND", "请求的资源不存在"},
      {"validation", [](http::Context& c) { middleware::WriteValidationError(c, "title", "标题不能为空"); }, 400,
       "VALIDATION_FAILED", "标题不能为空"},
      {"invalid request default",
       [](http::Context& c) { middleware::WriteInvalidRequestError(c, "", util::Error("secret cause")); }, 400,
       "BIZ_INVALID_REQUEST", "请求参数无效"},
      {"invalid request message",
       [](http::Context& c) { middleware::WriteInvalidRequestError(c, "名称太长", std::nullopt); }, 400,
       "BIZ_INVALID_REQUEST", "名称太长"},
      {"internal", [](http::Context& c) { middleware::WriteInternalServerError(c, util::Error("secret cause")); },
       500, "INTERNAL_SERVER_ERROR", "服务器内部错误"},
      {"authentication default", [](http::Context& c) { middleware::WriteAuthenticationError(c, ""); }, 401,
       "AUTH_FAILED", "认证失败"},
      {"permission default", [](http::Context& c) { middleware::WritePermissionError(c, ""); }, 403,
       "AUTH_PERMISSION_DENIED", "权限不足"},
      {"app error made elsewhere",
       [](http::Context& c) {
         // Neither status nor code text is passed here: 409 and RESOURCE_ALREADY_EXISTS come with
         // the error value, and only the message is given.
         middleware::WriteError(c, errors::New(errors::ErrResourceAlreadyExists, "用户名或邮箱已被注册"));
       },
       409, "RESOURCE_ALREADY_EXISTS", "用户名或邮箱已被注册"},
  };
  ::unsetenv("ENVIRONMENT");
  // ENVIRONMENT is unset before the loop because the value "development" would add details and
  // fail the last check of each row.
  for (const auto& c : cases) {
    auto r = Write(c.writer);
    EXPECT_EQ(r.answer.status, c.status) << c.name;
    EXPECT_EQ(r.answer.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8") << c.name;
    auto v = Body(r);
    // The numeric code is -1 whatever the status, so clients can tell the errors apart only by
    // error_code and the HTTP status.
    EXPECT_EQ(v["code"], -1) << c.name;
    EXPECT_EQ(v["message"], c.message) << c.name;
    EXPECT_EQ(v["error_code"], c.error_code) << c.name;
    EXPECT_EQ(v["request_id"], "rid-1") << c.name;
    // Whole seconds only: unlike the timestamp of a log entry, this form allows no fraction.
    EXPECT_TRUE(std::regex_match(v["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << c.name << " " << v["timestamp"];
    EXPECT_EQ(r.answer.body.find("secret cause"), std::string::npos) << c.name << ": the cause is never shown";
    EXPECT_FALSE(v.contains("details")) << c.name;
  }
}

TEST(ErrorWriters, NoRequestIdKeyWithoutTheMiddleware) {
  // Passing false leaves out the step that stores the id. The key must then be absent, not present
  // with an empty text.
  auto r = Write([](http::Context& c) { middleware::WriteNotFoundError(c, "小说", "n1"); }, false);
  EXPECT_FALSE(Body(r).contains("request_id")) << r.answer.body;
}

TEST(ErrorWriters, DetailsOnlyInDevelopment) {
  // The value is compared exactly: a capital letter or a trailing space leaves the details off.
  struct Case {
    const char* env;  // nullptr: unset
    bool details;
  } cases[] = {{nullptr, false}, {"production", false}, {"Development", false}, {"development ", false},
               {"development", true}};
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("ENVIRONMENT", c.env, 1);
    } else {
      ::unsetenv("ENVIRONMENT");
    }
    auto v = Body(Write([](http::Context& ctx) { middleware::WriteInternalServerError(ctx, util::Error("x")); }));
    EXPECT_EQ(v.contains("details"), c.details) << (c.env ? c.env : "(unset)");
    if (c.details) {
      EXPECT_EQ(v["details"]["description"], errors::ErrInternalServerError.Description);
      EXPECT_FALSE(v["details"]["stack_trace"].get<std::string>().empty());
    }
  }
  ::unsetenv("ENVIRONMENT");
}

TEST(ErrorWriters, EscapesMarkupCharactersInMessages) {
  auto r = Write([](http::Context& c) { middleware::WriteValidationError(c, "f", "<a>&"); });
  // Looks at the raw body, since Body would decode the escapes back to the plain characters.
  EXPECT_NE(r.answer.body.find(R"(\u003ca\u003e\u0026)"), std::string::npos) << r.answer.body;
}

TEST(ShortReply, CodeAndMessageOnly) {
  auto r = Write([](http::Context& c) { middleware::WriteShortError(c, 404, "卷不存在"); });
  EXPECT_EQ(r.answer.status, 404);
  // Compares the whole text, which fixes the key order too. The context does hold a request id
  // here, yet the short form carries no request_id, error_code or timestamp.
  EXPECT_EQ(r.answer.body, R"({"code":-1,"message":"卷不存在"})");
}

TEST(ErrorWriters, PathsInsideTheDataFolderAreShownRelativeToIt) {
  middleware::SetDataFolderSource([](const http::Context&) { return std::string("/home/w/Documents/Quillory"); });
  // The folder is removed only where it ends at a path boundary, so "Quillory2" stays whole. The
  // folder by itself becomes ".", and both paths of a rename are shortened.
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {"open /home/w/Documents/Quillory/novels/n1/assets: permission denied", "open novels/n1/assets: permission denied"},
      {"mkdir /home/w/Documents/Quillory: file exists", "mkdir .: file exists"},
      {"rename /home/w/Documents/Quillory/a /home/w/Documents/Quillory/b", "rename a b"},
      {"open /home/w/Documents/Quillory2/x: denied", "open /home/w/Documents/Quillory2/x: denied"},
      {"asset not found: a1", "asset not found: a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::RelativeToDataFolder("/home/w/Documents/Quillory", c.message), c.shown) << c.message;
  // The source set above works inside the writers themselves, for the short and the full form
  // alike; the handlers pass the absolute path.
  auto shortr = Write([](http::Context& c) {
    middleware::WriteShortError(c, 500, "open /home/w/Documents/Quillory/novels/n1: no such file or directory");
  });
  EXPECT_EQ(shortr.answer.body, R"({"code":-1,"message":"open novels/n1: no such file or directory"})");
  auto full = Write([](http::Context& c) {
    middleware::WriteInvalidRequestError(c, "read /home/w/Documents/Quillory/config.json: bad", std::nullopt);
  });
  EXPECT_EQ(Body(full)["message"], "read config.json: bad");
  middleware::SetDataFolderSource(nullptr);
  // With the source set to null the message goes out unchanged.
  auto without = Write([](http::Context& c) { middleware::WriteShortError(c, 500, "open /home/w/Documents/Quillory/x"); });
  EXPECT_EQ(without.answer.body, R"({"code":-1,"message":"open /home/w/Documents/Quillory/x"})");
  // An empty folder must not act as a prefix of every path: it means that nothing is shortened.
  EXPECT_EQ(middleware::RelativeToDataFolder("", "open /home/w/Documents/Quillory/x"), "open /home/w/Documents/Quillory/x");
}

}  // namespace

// The router on a real server: which handler a request reaches, redirects,
// the fallback, middleware chains, defaults and recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fixture.h"

namespace {

using http_test::ServerTest;
using testing::HasSubstr;

// Answers with the route's name and its parameters, so a case can say where the request went.
http::Handler Named(std::string name) {
  return [name](http::Context& c) {
    std::string out = name;
    for (const char* p : {"id", "scene_id", "chapter_id", "name"}) {
      std::string v = c.Param(p);
      if (!v.empty()) out += std::string(" ") + p + "=" + v;
    }
    c.String(200, out);
  };
}

class RoutingTest : public ServerTest {
 protected:
  void SetUp() override {
    engine_.Use([this](http::Context& c) {
      ++middleware_runs_;
      c.SetHeader("X-Seen", "1");
      c.Next();
    });
    engine_.GET("/health", Named("health"));
    auto api = engine_.Group("/api");
    auto novels = api.Group("/novels");
    novels.GET("", Named("list"));
    novels.GET("/:id", Named("get"));
    novels.PUT("/:id", Named("update"));
    novels.PUT("/:id/scenes/:scene_id", Named("update-scene"));
    novels.PUT("/:id/scenes/reorder", Named("reorder"));
    novels.POST("/:id/chapters/import", Named("import"));
    novels.GET("/:id/chapters/:chapter_id", Named("chapter"));
    novels.GET("/:id/chapters/:chapter_id/skeleton", Named("skeleton"));
    api.GET("/dir/", Named("dir"));
    engine_.NoRoute([](http::Context& c) { c.String(404, "fallback " + c.Method() + " " + c.Path()); });
    StartServer();
  }
  std::atomic<int> middleware_runs_{0};
};

TEST_F(RoutingTest, RequestsReachTheRightHandler) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/api/novels", 200, "list"},
      {"GET", "/api/novels/n1", 200, "get id=n1"},
      {"PUT", "/api/novels/n1", 200, "update id=n1"},
      // fixed segments win over parameters, at any depth
      {"PUT", "/api/novels/n1/scenes/reorder", 200, "reorder id=n1"},
      {"PUT", "/api/novels/n1/scenes/s7", 200, "update-scene id=n1 scene_id=s7"},
      {"POST", "/api/novels/n1/chapters/import", 200, "import id=n1"},
      {"GET", "/api/novels/n1/chapters/import", 200, "chapter id=n1 chapter_id=import"},
      {"GET", "/api/novels/n1/chapters/c2/skeleton", 200, "skeleton id=n1 chapter_id=c2"},
      // a fixed segment that leads nowhere gives way to the parameter
      {"GET", "/api/novels/reorder", 200, "get id=reorder"},
      // matching works on the decoded path; a parameter never holds "/"
      {"GET", "/api/novels/caf%C3%A9", 200, "get id=café"},
      {"GET", "/api/novels/a%20b", 200, "get id=a b"},
      {"GET", "/api/novels/a%2Fb", 404, "fallback GET /api/novels/a/b"},
      {"GET", "/api/novels/n1/extra/deep", 404, "fallback GET /api/novels/n1/extra/deep"},
      // an empty segment is no parameter value
      {"GET", "/api/novels//chapters/c1", 404, "fallback GET /api/novels//chapters/c1"},
      // a method without a route, and PATCH, fall through to the fallback
      {"DELETE", "/api/novels/n1", 404, "fallback DELETE /api/novels/n1"},
      {"PATCH", "/api/novels/n1", 404, "fallback PATCH /api/novels/n1"},
      {"POST", "/health", 404, "fallback POST /health"},
      {"GET", "/nowhere", 404, "fallback GET /nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = client().Request(c.method, c.path, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // engine middlewares run for routes and the fallback alike
    EXPECT_EQ(r.Header("X-Seen"), "1");
  }
}

TEST_F(RoutingTest, OtherFormOfTrailingSlashIsRedirectedBeforeAnyMiddleware) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/api/novels/n1/", 301, "/api/novels/n1"},
      {"GET", "/api/novels/", 301, "/api/novels"},
      {"GET", "/api/dir", 301, "/api/dir/"},
      {"PUT", "/api/novels/n1/scenes/reorder/", 307, "/api/novels/n1/scenes/reorder"},
      {"POST", "/api/novels/n1/chapters/import/", 307, "/api/novels/n1/chapters/import"},
      // the query goes along; the path is written encoded
      {"GET", "/api/novels/caf%C3%A9/?a=1&b=2", 301, "/api/novels/caf%C3%A9?a=1&b=2"},
      {"GET", "/api/novels/a%20b/", 301, "/api/novels/a%20b"},
      // an encoded slash at the end is a slash like any other
      {"GET", "/api/novels/n1%2F", 301, "/api/novels/n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    int before = middleware_runs_;
    auto r = client().Request(c.method, c.path, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_FALSE(r.HasHeader("X-Seen"));
    EXPECT_EQ(middleware_runs_, before);
  }
  // only a route of the request's own method counts
  auto r = client().Request("DELETE", "/api/novels/n1/scenes/reorder/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "fallback DELETE /api/novels/n1/scenes/reorder/");
}

TEST_F(ServerTest, WithoutFallbackUnknownPathsGetPlain404) {
  engine_.GET("/a", [](http::Context& c) { c.String(200, "a"); });
  StartServer();
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    auto r = client().Request(method, "/b");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/plain"));
  }
}

TEST_F(ServerTest, AnswerDefaultsWhenHandlerWritesNothing) {
  engine_.GET("/nothing", [](http::Context& c) { c.SetHeader("X-Kept", "yes"); });
  engine_.GET("/status-only", [](http::Context& c) { c.Status(202); });
  engine_.DELETE("/no-content", [](http::Context& c) { c.Status(204); });
  engine_.GET("/json", [](http::Context& c) { c.JSON(201, R"({"ok":true})"); });
  engine_.GET("/twice", [](http::Context& c) {
    c.String(200, "first");
    c.String(500, "second");  // an answer leaves once
  });
  StartServer();

  auto r = client().Get("/nothing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Kept"), "yes");
  EXPECT_EQ(r.Header("Content-Length"), "0");

  EXPECT_EQ(client().Get("/status-only").status, 202);

  r = client().Delete("/no-content");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.HasHeader("Content-Length"));

  r = client().Get("/json");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  r = client().Get("/twice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first");
}

TEST_F(ServerTest, MiddlewaresRunInOrderOfEngineThenGroups) {
  std::mutex mu;
  std::vector<std::string> trace;
  auto mark = [&](std::string name) {
    return [&, name](http::Context& c) {
      {
        std::lock_guard lock(mu);
        trace.push_back(name);
      }
      c.Next();
      std::lock_guard lock(mu);
      trace.push_back("/" + name);
    };
  };
  engine_.Use(mark("engine1"));
  auto api = engine_.Group("/api", {mark("api")});
  auto leaf = [&](std::string name) {
    return [&, name](http::Context&) {
      std::lock_guard lock(mu);
      trace.push_back(name);
    };
  };
  api.GET("/early", leaf("early"));
  api.Use(mark("api-later"));
  auto sub = api.Group("/sub", {mark("sub")});
  sub.GET("/h", leaf("handler"));
  // an engine middleware added after the routes still runs for them, after the earlier one
  engine_.Use(mark("engine2"));
  StartServer();

  ASSERT_EQ(client().Get("/api/sub/h").status, 200);
  EXPECT_THAT(trace, testing::ElementsAre("engine1", "engine2", "api", "api-later", "sub", "handler", "/sub",
                                          "/api-later", "/api", "/engine2", "/engine1"));
  trace.clear();
  // a group's middleware added after a route does not run for it
  ASSERT_EQ(client().Get("/api/early").status, 200);
  EXPECT_THAT(trace,
              testing::ElementsAre("engine1", "engine2", "api", "early", "/api", "/engine2", "/engine1"));
}

TEST_F(ServerTest, AbortStopsTheChain) {
  std::atomic<bool> handler_ran{false}, after_ran{false};
  auto guarded = engine_.Group("/private", {[](http::Context& c) {
                                              if (c.GetHeader("X-Pass") != "yes") {
                                                c.JSON(403, R"({"code":403})");
                                                c.Abort();
                                                return;
                                              }
                                              c.Next();
                                            },
                                            [&](http::Context& c) {
                                              after_ran = true;
                                              c.Next();
                                            }});
  guarded.GET("/thing", [&](http::Context& c) {
    handler_ran = true;
    c.String(200, "secret");
  });
  StartServer();

  auto r = client().Get("/private/thing");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":403})");
  EXPECT_FALSE(handler_ran);
  EXPECT_FALSE(after_ran);

  r = client().Get("/private/thing", {{"X-Pass", "yes"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret");
  EXPECT_TRUE(after_ran);
}

TEST_F(ServerTest, EscapingExceptionAnswers500WithEmptyBody) {
  // Held by the middleware, which the fixture's engine keeps: the answer of /ok may leave before
  // the middleware has set it, and the test body may be gone by then.
  auto after_next = std::make_shared<std::atomic<bool>>(false);
  engine_.Use([after_next](http::Context& c) {
    c.SetHeader("X-Request-ID", "rid-1");
    c.Next();
    *after_next = true;  // skipped when the chain throws
  });
  engine_.GET("/boom", [](http::Context& c) {
    c.SetHeader("Content-Type", "application/json");
    throw std::runtime_error("disk on fire");
  });
  engine_.GET("/ok", [](http::Context& c) { c.String(200, "fine"); });
  StartServer();

  testing::internal::CaptureStderr();
  auto r = client().Get("/boom");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Request-ID"), "rid-1");
  EXPECT_FALSE(*after_next);
  EXPECT_THAT(err, HasSubstr("disk on fire"));
  EXPECT_THAT(err, HasSubstr("GET /boom"));
  // the server goes on
  EXPECT_EQ(client().Get("/ok").body, "fine");
}

TEST(RecoveryTest, AnyThrownValueIsCaughtAndReported) {
  http::Engine engine(http::EngineOptions{.request_logger = false});
  engine.GET("/odd", [](http::Context&) { throw 42; });
  engine.GET("/late", [](http::Context& c) {
    c.String(200, "done");
    throw std::runtime_error("after the answer");
  });
  testing::internal::CaptureStderr();
  auto odd = http_test::ServeDirect(engine, "GET", "/odd");
  auto late = http_test::ServeDirect(engine, "GET", "/late");
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(odd.status, 500);
  EXPECT_THAT(err, HasSubstr("unknown exception"));
  // an answer already sent stays as it was
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "done");
  EXPECT_EQ(late.sends, 1);
  EXPECT_THAT(err, HasSubstr("after the answer"));
}

TEST(RequestLoggerTest, WritesOneLinePerRequest) {
  http::Engine logged(http::EngineOptions{.request_logger = true});
  logged.GET("/novels/:id", [](http::Context& c) { c.String(201, "x"); });

  testing::internal::CaptureStdout();
  auto r = http_test::ServeDirect(logged, "GET", "/novels/n1", "x=1");
  auto missing = http_test::ServeDirect(logged, "PATCH", "/novels/n1");
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(r.status, 201);
  ASSERT_EQ(missing.status, 404);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], testing::StartsWith("[HTTP] "));
  EXPECT_THAT(lines[0], HasSubstr("| 201 |"));
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.1"));
  EXPECT_THAT(lines[0], HasSubstr("GET     \"/novels/n1?x=1\""));
  EXPECT_THAT(lines[1], HasSubstr("| 404 |"));
  EXPECT_THAT(lines[1], HasSubstr("PATCH   \"/novels/n1\""));
}

TEST_F(ServerTest, RequestPartsReachTheContext) {
  engine_.POST("/echo/:id", [](http::Context& c) {
    std::string out;
    out += "full=" + c.FullPath() + "\n";
    out += "id=" + c.Param("id") + "\n";
    out += "missing=[" + c.Param("nope") + "]\n";
    out += "x=" + c.Query("x").value_or("<none>") + "\n";
    out += "y=" + c.Query("y").value_or("<none>") + "\n";
    out += "z=" + c.DefaultQuery("z", "dflt") + "\n";
    out += "header=" + c.GetHeader("x-custom").value_or("<none>") + "\n";
    out += "ua=" + c.UserAgent() + "\n";
    out += "host=" + c.Host() + "\n";
    out += "ip=" + c.ClientIP() + "\n";
    out += "raw=" + c.Req().raw_path + "?" + c.RawQuery() + "\n";
    out += "body=" + c.Body();
    c.String(200, out);
  });
  StartServer();
  auto r = client().Post("/echo/n%201?x=a+b&y=%E4%B8%AD&x=second", "the body",
                         {{"X-Custom", "v1"}, {"User-Agent", "tester/1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "full=/echo/:id\n"
            "id=n 1\n"
            "missing=[]\n"
            "x=a b\n"
            "y=中\n"
            "z=dflt\n"
            "header=v1\n"
            "ua=tester/1\n"
            "host=127.0.0.1:" +
                std::to_string(Port()) +
                "\n"
                "ip=127.0.0.1\n"
                "raw=/echo/n%201?x=a+b&y=%E4%B8%AD&x=second\n"
                "body=the body");
}

TEST_F(ServerTest, MalformedPathsAreRefused) {
  std::atomic<int> runs{0};
  engine_.Use([&](http::Context& c) {
    ++runs;
    c.Next();
  });
  engine_.GET("/novels/:id", [](http::Context& c) { c.String(200, c.Param("id")); });
  StartServer();
  // a bad escape, and an encoded NUL that would cut a file name short
  for (const char* path : {"/novels/%zz", "/novels/ab%00cd", "/novels/%4"}) {
    auto r = client().Get(path);
    EXPECT_EQ(r.status, 400) << path;
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheAnswer) {
  engine_.GET("/h", [](http::Context& c) {
    c.SetHeader("X-Value", c.Query("v").value_or(""));
    c.String(200, "ok");
  });
  StartServer();
  auto r = client().Get("/h?v=a%0D%0ASet-Cookie:%20evil=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(r.Header("X-Value"), "a  Set-Cookie: evil=1");
}

// A route's answer to bodies over the server's limit: chosen only for such requests, after the
// engine's and the group's middlewares, with the route's parameters.
TEST(BodyTooLargeRoutes, RunInPlaceOfTheHandlerAfterTheMiddlewares) {
  http::Engine engine(http::EngineOptions{.request_logger = false, .recovery = true});
  std::string trace;
  engine.Use([&](http::Context& c) {
    trace += "engine,";
    c.Next();
  });
  auto group = engine.Group("/api", {[&](http::Context& c) {
                              trace += "group,";
                              c.Next();
                            }});
  group.POST("/up/:id", [&](http::Context& c) {
    trace += "handler " + c.Param("id");
    c.String(200, "took");
  });
  group.OnBodyTooLarge("POST", "/up/:id", [&](http::Context& c) {
    trace += "too large " + c.Param("id");
    c.String(400, "too large");
  });
  group.POST("/plain", [&](http::Context& c) { c.String(200, "plain"); });

  EXPECT_TRUE(engine.TakesBodyTooLarge("POST", "/api/up/7"));
  EXPECT_FALSE(engine.TakesBodyTooLarge("PUT", "/api/up/7"));
  EXPECT_FALSE(engine.TakesBodyTooLarge("POST", "/api/plain"));
  EXPECT_FALSE(engine.TakesBodyTooLarge("POST", "/api/up"));

  struct Case {
    bool too_large;
    int status;
    std::string trace;
  };
  for (const Case& c :
       {Case{false, 200, "engine,group,handler 7"}, Case{true, 400, "engine,group,too large 7"}}) {
    trace.clear();
    http_test::SentAnswer sent;
    http::Request r;
    r.method = "POST";
    r.path = r.raw_path = "/api/up/7";
    r.body_too_large = c.too_large;
    http::Context ctx(std::move(r), std::make_shared<http_test::RecordingResponder>(&sent));
    engine.ServeHTTP(ctx);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(trace, c.trace);
  }
}

}  // namespace

// Request bodies over the limits, on real connections with small limits: answered from the head,
// before the body is sent, and the connection closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "fixture.h"
#include "support/raw_conn.h"

namespace {

using http_test::ServerTest;
using namespace std::chrono_literals;

using Raw = testing_support::RawRequestConn;

std::string Head(const std::string& request_line, const std::string& fields) {
  return request_line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

class BodyLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    engine_.POST("/upload", [this](http::Context& c) {
      ++handled_;
      c.String(200, "took " + c.Body());
    });
    engine_.POST("/import", [this](http::Context& c) {
      ++handled_;
      c.String(200, "imported");
    });
    engine_.OnBodyTooLarge("POST", "/import", [](http::Context& c) {
      c.JSON(400, R"({"message":"file too large","body":)" + std::to_string(c.Body().size()) + "}");
    });
    engine_.GET("/ping", [](http::Context& c) { c.String(200, "pong"); });
  }
  std::atomic<int> handled_{0};
};

TEST_F(BodyLimitTest, OverLimitBodiesAreAnsweredWithoutBeingRead) {
  StartServer(http::ServerOptions{.max_body_bytes = 100});
  struct Case {
    const char* name;
    std::string wire;  // all the client sends
    std::string status_line;
    std::string body;
  };
  const std::string big(150, 'b');
  const Case cases[] = {
      // Only the head is sent: the answer comes without the body.
      {"a length over the limit", Head("POST /upload HTTP/1.1", "Content-Length: 50000000\r\n"),
       "HTTP/1.1 413 ", "request body too large"},
      {"a chunked body once it passes the limit",
       Head("POST /upload HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "40\r\n" + big.substr(0, 64) + "\r\n40\r\n" +
           big.substr(0, 64) + "\r\n",
       "HTTP/1.1 413 ", "request body too large"},
      {"a route with an answer of its own",
       Head("POST /import HTTP/1.1", "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 50000000\r\n"),
       "HTTP/1.1 400 ", R"({"message":"file too large","body":0})"},
      // Heads that are not one request (RFC 9112): a 400 before any route.
      {"a negative length", Head("POST /upload HTTP/1.1", "Content-Length: -1\r\n") + "abc", "HTTP/1.1 400 ",
       "bad request"},
      {"a second Host", Head("GET /ping HTTP/1.1", "Host: evil.com\r\n"), "HTTP/1.1 400 ", "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled_ = 0;
    Raw conn(Port());
    ASSERT_TRUE(conn.Send(c.wire));
    std::string got = conn.Read();
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(handled_.load(), 0);
  }
  EXPECT_EQ(client().Get("/ping").body, "pong");
}

TEST_F(BodyLimitTest, BodiesWithinTheLimitArriveWhole) {
  StartServer(http::ServerOptions{.max_body_bytes = 100});
  const std::string body(100, 'w');
  // Pieces of a chunked body reach the handler as they were sent, extensions and trailers aside.
  Raw conn(Port());
  ASSERT_TRUE(conn.Send(Head("POST /upload HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "1e;x=y\r\n" +
                        body.substr(0, 30) + "\r\n"));
  ASSERT_TRUE(conn.Send("46\r\n" + body.substr(30) + "\r\n0\r\nX-Trailer: t\r\n\r\n"));
  // The connection stays open for the next request.
  ASSERT_TRUE(conn.Send(Head("POST /upload HTTP/1.1", "Content-Length: 3\r\n") + "abc"));
  std::string got = conn.Read("took abc");
  EXPECT_NE(got.find("took " + body), std::string::npos) << got;
  EXPECT_NE(got.find("took abc"), std::string::npos) << got;
  EXPECT_FALSE(conn.closed());
}

TEST_F(BodyLimitTest, AnswersBeforeARefusedRequestKeepTheirOrder) {
  StartServer(http::ServerOptions{.max_body_bytes = 100});
  Raw conn(Port());
  ASSERT_TRUE(conn.Send(Head("GET /ping HTTP/1.1", "") + Head("POST /upload HTTP/1.1", "Content-Length: 101\r\n") +
                        std::string(101, 'x') + Head("GET /ping HTTP/1.1", "")));
  std::string got = conn.Read();
  size_t pong = got.find("pong");
  size_t refused = got.find("HTTP/1.1 413 ");
  ASSERT_NE(pong, std::string::npos) << got;
  ASSERT_NE(refused, std::string::npos) << got;
  EXPECT_LT(pong, refused);
  EXPECT_EQ(got.find("pong", pong + 1), std::string::npos) << "the request after the refused one was read";
  EXPECT_TRUE(conn.closed());
}

TEST_F(BodyLimitTest, BodiesPastTheServersTotalAreRefusedAsBusy) {
  StartServer(http::ServerOptions{.max_body_bytes = 100, .max_buffered_body_bytes = 150, .network_threads = 1});
  // The first upload holds 100 bytes of the total while its body is on its way.
  Raw first(Port());
  ASSERT_TRUE(first.Send(Head("POST /upload HTTP/1.1", "Content-Length: 100\r\n") + std::string(10, 'a')));
  ASSERT_TRUE(http_test::Eventually([&] { return server_->BufferedBodyBytes() == 100; }));

  Raw second(Port());
  ASSERT_TRUE(second.Send(Head("POST /upload HTTP/1.1", "Content-Length: 100\r\n")));
  std::string busy = second.Read();
  EXPECT_EQ(busy.substr(0, 13), "HTTP/1.1 503 ") << busy;
  EXPECT_TRUE(busy.ends_with("server busy")) << busy;
  EXPECT_TRUE(second.closed());

  // A small body still fits beside the first one.
  Raw small(Port());
  ASSERT_TRUE(small.Send(Head("POST /upload HTTP/1.1", "Content-Length: 2\r\n") + "ok"));
  EXPECT_NE(small.Read("took ok").find("took ok"), std::string::npos);

  ASSERT_TRUE(first.Send(std::string(90, 'a')));
  EXPECT_NE(first.Read("took aaa").find("took " + std::string(100, 'a')), std::string::npos);

  // Once the first request has been served, its share is given back.
  EXPECT_TRUE(http_test::Eventually([&] {
    Raw again(Port());
    return again.Send(Head("POST /upload HTTP/1.1", "Content-Length: 100\r\n") + std::string(100, 'c')) &&
           again.Read("took ccc").find("took ccc") != std::string::npos;
  }));
}


TEST_F(BodyLimitTest, AHeadRefusedByTheEnginesCheckIsAnsweredByItsMiddlewaresWithoutTheBody) {
  // The check and a middleware that answers what it refuses, as the origin check does. The check
  // is asked by the connection as the head arrives, and again before the engine runs without the
  // body: a head taken one way there and another here is refused as malformed.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto differ = std::make_shared<std::atomic<bool>>(false);
  engine_.RefuseHeads([asked, differ](const http::HeadFacts& f) {
    const bool refused = f.origin == "https://evil.example";
    return ++*asked % 2 == 0 && differ->load() ? false : refused;
  });
  engine_.Use([](http::Context& c) {
    if (c.GetHeader("Origin") == "https://evil.example") {
      c.String(403, "origin not allowed");
      c.Abort();
      return;
    }
    c.Next();
  });
  StartServer(http::ServerOptions{.max_body_bytes = 100, .max_buffered_body_bytes = 150});
  for (bool disagree : {false, true}) {
    SCOPED_TRACE(disagree ? "the two readings differ" : "one reading");
    differ->store(disagree);
    asked->store(0);
    Raw conn(Port());
    ASSERT_TRUE(conn.Send(Head("POST /upload HTTP/1.1", "Origin: https://evil.example\r\nContent-Length: 100\r\n")));
    std::string got = conn.Read();
    EXPECT_EQ(got.substr(0, 13), disagree ? "HTTP/1.1 400 " : "HTTP/1.1 403 ") << got;
    EXPECT_TRUE(got.ends_with(disagree ? "bad request" : "origin not allowed")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(server_->BufferedBodyBytes(), 0u);
    EXPECT_EQ(handled_.load(), 0);
  }
  Raw own(Port());
  ASSERT_TRUE(own.Send(Head("POST /upload HTTP/1.1", "Content-Length: 2\r\n") + "ok"));
  EXPECT_NE(own.Read("took ok").find("took ok"), std::string::npos);
}

}  // namespace

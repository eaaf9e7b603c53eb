// The body budget against pages of other sites and the writer's own uploads: a request refused
// from its head (its Origin, its fetch site, its Host) is answered before a byte of its body is
// read and holds none of the budget, and large uploads that hold the budget never turn the
// editing routes' small JSON bodies away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/editing_fixture.h"
#include "http/server.h"
#include "support/raw_conn.h"
#include "support/wait.h"

namespace body_budget_test {
namespace {

using editing_test::EditingAPITest;
using namespace std::chrono_literals;

constexpr size_t kUpload = 24 * 1024 * 1024;  // the largest body the server takes

using Conn = testing_support::RawRequestConn;

class BodyBudgetTest : public EditingAPITest {
 protected:
  std::string PostHead(const std::string& path, size_t length, const std::string& fields = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: " + app_.host + "\r\n" + fields +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
};

TEST_F(BodyBudgetTest, RequestsRefusedFromTheirHeadAreAnsweredAtOnceAndHoldNoBudget) {
  struct Case {
    const char* name;
    std::string fields;
    std::string answer;
  };
  const Case cases[] = {
      {"a page of another site", "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
       R"({"code":403,"message":"origin not allowed"})"},
      {"a no-cors post without an Origin", "Sec-Fetch-Site: cross-site\r\n",
       R"({"code":403,"message":"origin not allowed"})"},
      {"an opaque origin", "Origin: null\r\n", R"({"code":403,"message":"origin not allowed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // More of them than the budget holds bodies of the largest size, all at once, none sending
    // a byte of its body.
    std::vector<std::unique_ptr<Conn>> pages;
    for (int i = 0; i < 6; ++i) {
      pages.push_back(std::make_unique<Conn>(app_.port));
      ASSERT_TRUE(pages.back()->Send(PostHead("/api/novels", kUpload, c.fields)));
    }
    for (auto& page : pages) {
      std::string got = page->Read();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with(c.answer)) << got.substr(0, 400);
      EXPECT_THAT(got, testing::HasSubstr("Connection: close\r\n"));
      EXPECT_TRUE(page->closed());
    }
    EXPECT_EQ(app_.server->BufferedBodyBytes(), 0u);
  }
  // A page whose head names another host is refused the same way.
  Conn foreign(app_.port);
  ASSERT_TRUE(foreign.Send("POST /api/novels HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " +
                           std::to_string(kUpload) + "\r\n\r\n"));
  EXPECT_THAT(foreign.Read(), testing::EndsWith(R"({"code":403,"message":"host not allowed"})"));
  EXPECT_EQ(app_.server->BufferedBodyBytes(), 0u);
}

TEST_F(BodyBudgetTest, TheWritersSmallBodiesAreServedWhileUploadsHoldTheBudget) {
  const std::string novel = NewNovel();
  // The writer's own uploads, each of the largest size, trickling: they take what the budget
  // gives large bodies, and the next is refused as busy.
  std::vector<std::unique_ptr<Conn>> uploads;
  bool refused = false;
  for (int i = 0; i < 8 && !refused; ++i) {
    uploads.push_back(std::make_unique<Conn>(app_.port));
    ASSERT_TRUE(uploads.back()->Send(PostHead("/api/novels", kUpload) + "{"));
    ASSERT_TRUE(testing_support::Eventually([&] {
      return app_.server->BufferedBodyBytes() >= uploads.size() * kUpload ||
             uploads.back()->Read("\r\n\r\n", 20ms).starts_with("HTTP/1.1 503 ");
    }));
    refused = uploads.back()->Read("\r\n\r\n", 20ms).starts_with("HTTP/1.1 503 ");
  }
  ASSERT_TRUE(refused);
  ASSERT_GT(uploads.size(), 1u);
  // The editing routes' JSON still gets through, a chapter save of 1 MiB among it.
  auto created = Call("POST", "/api/novels", R"({"title":"while uploading"})");
  EXPECT_EQ(created.status, 200) << created.body;
  const std::string text(1024 * 1024, 'w');
  auto chapter = Call("POST", "/api/novels/" + novel + "/chapters", R"({"title":"c","content":")" + text + "\"}");
  EXPECT_EQ(chapter.status, 200) << chapter.body.substr(0, 200);
  uploads.clear();
  EXPECT_TRUE(testing_support::Eventually([&] { return app_.server->BufferedBodyBytes() == 0; }));
}

}  // namespace
}  // namespace body_budget_test

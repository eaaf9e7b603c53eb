// A writer who leaves stops the model call at once, on every model-driven route and whatever the
// route has sent so far: the provider sees its connection closed and the call log records the
// call as cancelled.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "filestore/ailog.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "support/signed_in_app.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChatScript;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client on a socket of its own, which it closes when the test says so.
class LeavingClient {
 public:
  LeavingClient(const std::string& base_url, const std::string& path, const std::string& body) {
    const int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{60, 0};  // a read never waits past the tests' limit
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    asio::write(sock_, asio::buffer(req));
  }
  // Reads until the bytes received hold `needle`; false when the answer ends first.
  bool ReadUntil(std::string_view needle) {
    char buf[4096];
    while (got_.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      got_.append(buf, n);
    }
    return true;
  }
  void Leave() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }
  const std::string& Received() const { return got_; }

 private:
  asio::io_context io_;
  tcp::socket sock_{io_};
  std::string got_;
};

class DepartureTest : public testing_support::FakeProviderAppTest {
 protected:
  DepartureTest()
      : FakeProviderAppTest("leave", {.api_key = "sk-leave", .is_default = true, .is_active = true,
                                      .model_is_default = true}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeProviderAppTest::SetUp());
    novel_.title = "雾港";
    ASSERT_TRUE(filestore::CreateNovel(*fs_, novel_));
    chapter_.novel_id = novel_.id;
    chapter_.title = "夜谈";
    ASSERT_TRUE(filestore::CreateChapter(*fs_, chapter_, ""));
    character_.novel_id = novel_.id;
    character_.type = "character";
    character_.name = "阿甲";
    character_.is_active = true;
    ASSERT_TRUE(filestore::CreateAsset(*fs_, character_));
  }
  // The call-log entries of the novel once there are `n`.
  std::vector<filestore::AILogEntry> Logs(size_t n) {
    std::vector<filestore::AILogEntry> out;
    testing_support::Eventually([&] {
      auto e = filestore::ReadAILogsReverse(*fs_, novel_.id, 100, 0);
      if (e) out = *e;
      return out.size() >= n;
    });
    return out;
  }

  filestore::Novel novel_;
  filestore::Chapter chapter_;
  filestore::Asset character_;
};

TEST_F(DepartureTest, AClientThatLeavesCancelsTheModelCall) {
  struct Route {
    const char* name;
    std::string path;
    std::string body;
    const char* source;
    bool streams;   // the route answers with an event stream of the model's pieces
    bool one_shot;  // its model call asks for a whole answer, not a stream
  };
  const std::string novel = "/api/novels/" + novel_.id;
  const std::vector<Route> routes = {
      {"free chat", "/api/ai/chat",
       R"({"novel_id":")" + novel_.id + R"(","messages":[{"role":"user","content":"hi"}]})", "chat_agent", true, false},
      {"asset proposal", "/api/ai/generate/asset",
       R"({"novel_id":")" + novel_.id + R"(","asset_type":"character","provider_id":")" + provider_id_ + R"("})",
       "asset_generation", true, false},
      {"novel asset generation", novel + "/assets/generate",
       R"({"type":"item","provider_id":")" + provider_id_ + R"("})", "asset_generation", true, false},
      {"outline generation", novel + "/outlines/generate", "{}", "outline_generation", true, false},
      {"outline fill", novel + "/outlines/fill", R"({"title":"夜谈","summary":"两人夜谈"})", "outline_fill", false, false},
      {"opening directive", novel + "/chapters/" + chapter_.id + "/opening-directive",
       R"({"ai_character_ids":[")" + character_.id + R"("],"provider_id":")" + provider_id_ + R"("})",
       "dialogue_director", false, true},
  };
  enum class When { kBeforeHeaders, kBeforeFirstEvent, kMidStream };
  struct Phase {
    const char* name;
    When when;
    ChatScript script;  // each one would keep the call open for a minute
  };
  const std::vector<Phase> phases = {
      {"provider's head late", When::kBeforeHeaders, ChatScript().HeadDelay(60s).Text("晚")},
      {"first piece late", When::kBeforeFirstEvent, ChatScript().Delay(60s).Text("晚")},
      {"pause mid-stream", When::kMidStream, ChatScript().Text("{\"ti").Delay(60s).Text("tle\":\"晚\"}\n")},
  };
  size_t calls = 0;
  for (const auto& route : routes) {
    for (const auto& phase : phases) {
      SCOPED_TRACE(std::string(route.name) + ", " + phase.name);
      model_.Enqueue(phase.script);
      const size_t aborts = model_.ClientAborts();
      LeavingClient client(app_->base_url, route.path, route.body);
      ASSERT_TRUE(model_.WaitForChatRequests(++calls, 60s));
      if (phase.when != When::kBeforeHeaders && !route.one_shot) {
        // the provider has sent its head (and the first piece when there is one)
        ASSERT_TRUE(testing_support::Eventually([&] { return model_.ActiveStreams() > 0; }));
      }
      if (phase.when == When::kMidStream && route.streams) {
        ASSERT_TRUE(client.ReadUntil("data: "));
      }
      const auto left = std::chrono::steady_clock::now();
      client.Leave();
      // the upstream call closes long before the provider's minute has passed
      EXPECT_TRUE(model_.WaitForClientAborts(aborts + 1, 20s));
      EXPECT_LT(std::chrono::steady_clock::now() - left, 30s);
      auto logs = Logs(calls);
      ASSERT_EQ(logs.size(), calls);
      EXPECT_EQ(logs[0].metadata.source_type, route.source);
      EXPECT_EQ(logs[0].response.error, "context canceled");
      EXPECT_TRUE(logs[0].response.content.empty());
    }
  }
}

}  // namespace

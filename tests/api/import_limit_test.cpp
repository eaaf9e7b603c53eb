// The file import's answer to an upload over the server's body limit: its own 400, in the route's
// usual error shape, from the request's head (a second server on the application's router, with a
// small limit, so that no large body is needed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "http/server.h"
#include "support/test_app.h"
#include "util/json.h"

namespace api {
namespace {

using util::json::Value;

// Sends the bytes and reads until the server closes the connection (5 s at most).
std::string Exchange(uint16_t port, const std::string& wire, bool* closed) {
  *closed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return got;
}

TEST(ImportLimit, AFileOverTheServersLimitGetsTheImportsOwnAnswer) {
  const auto& app = testing_support::StartTestApp();
  http::Server server(*app.engine, http::ServerOptions{.address = "127.0.0.1", .port = 0, .max_body_bytes = 4096});
  ASSERT_TRUE(server.Start().has_value());
  filestore::Novel n;
  n.title = "导入上限";
  ASSERT_TRUE(filestore::CreateNovel(*app.store, n).has_value());

  struct Case {
    std::string novel_id;
    int status;
    std::string error_code;
  };
  const Case cases[] = {{n.id, 400, "VALIDATION_FAILED"}, {"no-such-novel", 404, "RESOURCE_NOT_FOUND"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.novel_id);
    // Only the head of a 50 MB upload is sent.
    std::string head = "POST /api/novels/" + c.novel_id + "/chapters/import-file HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server.Port()) +
                       "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 52428800\r\n\r\n";
    bool closed = false;
    std::string got = Exchange(server.Port(), head, &closed);
    ASSERT_EQ(got.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << got;
    EXPECT_NE(got.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    Value j = Value::parse(got.substr(body_at + 4), nullptr, false);
    EXPECT_EQ(j["error_code"], c.error_code) << got;
    if (c.status == 400) {
      EXPECT_EQ(j["message"], "文件大小不能超过20MB") << got;
    }
  }
  auto chapters = filestore::ListChapters(*app.store, n.id);
  ASSERT_TRUE(chapters.has_value());
  EXPECT_TRUE(chapters->empty());
}

}  // namespace
}  // namespace api

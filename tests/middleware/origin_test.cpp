#include "middleware/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(IsTrustedOrigin, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool trusted;
  } cases[] = {
      {"", "example.com", true},
      {"null", "example.com", true},
      {"http://127.0.0.1:18080", "127.0.0.1:18080", true},
      {"https://writer.lan:8443", "writer.lan:8443", true},  // the request's own host
      {"http://WRITER.lan:8443", "writer.lan:8443", true},
      {"http://localhost:5173", "127.0.0.1:18080", true},
      {"http://localhost", "127.0.0.1:18080", true},
      {"https://LocalHost:3000", "127.0.0.1:18080", true},
      {"http://127.0.0.1:5173", "localhost:18080", true},
      {"http://[::1]:5173", "127.0.0.1:18080", true},
      {"http://[::1]", "127.0.0.1:18080", true},
      {"file://", "127.0.0.1:18080", true},
      {"app://quillory", "127.0.0.1:18080", true},
      {"http://evil.com", "127.0.0.1:18080", false},
      {"https://evil.com", "evil.com.attacker:1", false},
      {"http://localhost.evil.com", "127.0.0.1:18080", false},
      {"http://127.0.0.1.evil.com", "127.0.0.1:18080", false},
      {"http://evil.com/localhost", "127.0.0.1:18080", false},
      {"http://localhost@evil.com", "127.0.0.1:18080", false},
      {"http://localhost:80x", "127.0.0.1:18080", false},
      {"http://127.0.0.2:80", "127.0.0.1:18080", false},
      {"http://[::2]:80", "127.0.0.1:18080", false},
      {"localhost", "127.0.0.1:18080", false},
      {"http://", "127.0.0.1:18080", false},
      {"http://evil.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(middleware::IsTrustedOrigin(c.origin, c.host), c.trusted) << c.origin << " host " << c.host;
  }
}

}  // namespace

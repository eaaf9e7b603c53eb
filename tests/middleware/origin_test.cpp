/*
 * Checks with two tables which Origin values are trusted for a given Host, and which Host values
 * count as local. The answers depend on settings shared by the whole process, the trusted-origin
 * list and the server address. Each test therefore sets its own before asking and ends by setting
 * an empty list or 127.0.0.1.
 */
#include "middleware/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(IsTrustedOrigin, Table) {
  struct Case {
    const char* shell;  // QUILLORY_TRUSTED_ORIGINS
    const char* origin;
    const char* host;
    bool trusted;
  } cases[] = {
      {"", "", "example.com", true},
      {"", "http://127.0.0.1:18080", "127.0.0.1:18080", true},
      {"", "https://writer.lan:8443", "writer.lan:8443", true},  // the request's own host
      {"", "http://WRITER.lan:8443", "writer.lan:8443", true},
      {"", "http://localhost:5173", "127.0.0.1:18080", true},
      {"", "http://localhost", "127.0.0.1:18080", true},
      {"", "https://LocalHost:3000", "127.0.0.1:18080", true},
      {"", "http://127.0.0.1:5173", "localhost:18080", true},
      {"", "http://[::1]:5173", "127.0.0.1:18080", true},
      {"", "http://[::1]", "127.0.0.1:18080", true},
      // Any page can give a sandboxed frame the origin "null"; extension and file pages are not
      // the writer's either, unless the desktop shell names them.
      {"", "null", "127.0.0.1:18080", false},
      {"", "file://", "127.0.0.1:18080", false},
      {"", "app://quillory", "127.0.0.1:18080", false},
      {"", "chrome-extension://abcdef", "127.0.0.1:18080", false},
      {"", "http://evil.com", "127.0.0.1:18080", false},
      {"", "https://evil.com", "evil.com.attacker:1", false},
      {"", "http://localhost.evil.com", "127.0.0.1:18080", false},
      {"", "http://127.0.0.1.evil.com", "127.0.0.1:18080", false},
      {"", "http://evil.com/localhost", "127.0.0.1:18080", false},
      {"", "http://localhost@evil.com", "127.0.0.1:18080", false},
      {"", "http://localhost:80x", "127.0.0.1:18080", false},
      {"", "http://127.0.0.2:80", "127.0.0.1:18080", false},
      {"", "http://[::2]:80", "127.0.0.1:18080", false},
      {"", "localhost", "127.0.0.1:18080", false},
      {"", "http://", "127.0.0.1:18080", false},
      {"", "http://evil.com", "", false},
      {"tauri://localhost, http://tauri.localhost ,null", "tauri://localhost", "127.0.0.1:18080", true},
      {"tauri://localhost, http://tauri.localhost ,null", "http://tauri.localhost", "127.0.0.1:18080", true},
      {"tauri://localhost, http://tauri.localhost ,null", "null", "127.0.0.1:18080", true},
      {"tauri://localhost, http://tauri.localhost ,null", "tauri://localhost.evil", "127.0.0.1:18080", false},
      {"tauri://localhost, http://tauri.localhost ,null", "app://quillory", "127.0.0.1:18080", false},
      {"app://Quillory/,file://", "app://quillory", "127.0.0.1:18080", true},
      {"app://Quillory/,file://", "file://", "127.0.0.1:18080", true},
      {"app://Quillory/,file://", "null", "127.0.0.1:18080", false},
      {",, ,", "null", "127.0.0.1:18080", false},
  };
  for (const auto& c : cases) {
    // Set anew for each row, so that no row is judged by the list of the row before.
    middleware::SetTrustedOrigins(c.shell);
    EXPECT_EQ(middleware::IsTrustedOrigin(c.origin, c.host), c.trusted)
        << c.origin << " host " << c.host << " shell " << c.shell;
  }
  middleware::SetTrustedOrigins("");
}

TEST(IsLocalHost, LoopbackNamesAndTheServerAddressOnAnyPort) {
  middleware::SetServerAddress("192.168.1.20");
  // The port is dropped and the rest must match as a whole. A port that is not a number ("80x") or
  // an unclosed bracket ("[::1") makes the host not local. An empty host is not local either,
  // although an empty origin is trusted.
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1:18080", true},
      {"127.0.0.1", true},
      {"LOCALHOST:5173", true},
      {"[::1]:18080", true},
      {"[::1]", true},
      {"192.168.1.20:18080", true},
      {"evil.example:18080", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example:18080", false},
      {"127.0.0.2:18080", false},
      {"192.168.1.21:18080", false},
      {"127.0.0.1:80x", false},
      {"[::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::IsLocalHost(c.host), c.local) << c.host;

  // An IPv6 address is set without brackets but matches the bracketed form that a Host header
  // uses.
  middleware::SetServerAddress("fd00::5");
  EXPECT_TRUE(middleware::IsLocalHost("[fd00::5]:18080"));
  // The new address replaces the earlier one instead of adding to it.
  EXPECT_FALSE(middleware::IsLocalHost("192.168.1.20:18080"));
  middleware::SetServerAddress("127.0.0.1");
}

}  // namespace

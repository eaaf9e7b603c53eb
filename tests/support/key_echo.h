#pragma once
// A provider that echoes the key it was sent, in the ways real ones and the proxies in front of
// them do, for the tests that hold the key out of everything the system says. Header only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_provider.h"

namespace testing_support {

// A key with the characters that JSON and HTML writers escape, and two parts of it that every
// form it may take still shows: a text holding neither holds no part of the key worth having.
inline const std::string kEchoedKey = "sk-proj/Tr4nsp0rt-Echo_k3y";
inline const std::vector<std::string> kEchoedKeyParts = {"Tr4nsp0rt", "Echo_k3y"};

inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// The key in the forms the echoes below write it in.
inline std::vector<std::string> KeyForms(const std::string& key) {
  return {key,
          ReplaceAll(ReplaceAll(key, "-", "\\u002d"), "/", "\\/"),
          ReplaceAll(ReplaceAll(key, "-", "\\u002D"), "/", "\\u002f"),
          ReplaceAll(ReplaceAll(key, "-", "&#45;"), "/", "&#x2F;"),
          ReplaceAll(ReplaceAll(key, "-", "%2D"), "/", "%2f")};
}

inline RawAnswer Raw(int status, std::string content_type, std::string body) {
  RawAnswer a;
  a.status = status;
  a.content_type = std::move(content_type);
  a.body = std::move(body);
  return a;
}

// The key a request carried as its bearer token.
inline std::string SentKey(const ProviderRequest& r) {
  std::string auth = r.Header("Authorization").value_or("");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
}

// One way of echoing the key: the answer to any request.
struct KeyEcho {
  const char* name;
  std::function<RawAnswer(const ProviderRequest&)> answer;
};

inline std::vector<KeyEcho> KeyEchoes() {
  auto escaped = [](const std::string& k) { return ReplaceAll(ReplaceAll(k, "-", "\\u002d"), "/", "\\/"); };
  return {
      {"JSON error",
       [](const ProviderRequest& r) {
         return Raw(401, "application/json", R"({"error":{"message":"Incorrect API key provided: )" + SentKey(r) + R"("}})");
       }},
      {"plain text",
       [](const ProviderRequest& r) {
         return Raw(401, "text/plain", "invalid key " + SentKey(r) + "\n");
       }},
      {"escaped JSON, quoted whole",
       [escaped](const ProviderRequest& r) {
         return Raw(403, "application/json", R"({"detail":"key )" + escaped(SentKey(r)) + R"( refused"})");
       }},
      {"escaped JSON, a 200 that is no answer",
       [escaped](const ProviderRequest& r) {
         return Raw(200, "text/plain", "key=\"" + escaped(SentKey(r)) + "\"");
       }},
      {"HTML page, 200",
       [](const ProviderRequest& r) {
         return Raw(200, "text/html", "<html><body><p>Your key " + SentKey(r) + " is not valid here</p></body></html>");
       }},
      {"HTML page with references, 401",
       [](const ProviderRequest& r) {
         return Raw(401, "text/html",
                    "<p>key " + ReplaceAll(ReplaceAll(SentKey(r), "-", "&#45;"), "/", "&#x2F;") + "</p>");
       }},
      {"the request's headers echoed",
       [](const ProviderRequest& r) {
         RawAnswer a = Raw(200, "text/plain; echo=\"" + r.Header("Authorization").value_or("") + "\"", "");
         for (const auto& [name, value] : r.headers) {
           a.headers.emplace_back("X-Echo-" + name, value);
           a.body += name + ": " + value + "\n";
         }
         return a;
       }},
  };
}

// The first form or part of the key found in `text` ("" when there is none).
inline std::string FindKey(std::string_view text, const std::string& key = kEchoedKey) {
  for (const auto& f : KeyForms(key))
    if (text.find(f) != std::string_view::npos) return f;
  for (const auto& p : kEchoedKeyParts)
    if (key == kEchoedKey && text.find(p) != std::string_view::npos) return p;
  return "";
}

}  // namespace testing_support

/*
 * Turns a provider's error body into a short text suffix. ProviderErrorDetail parses the body and
 * asks ProviderErrorMessage for its words, falling back to the raw body when it finds none.
 */
#include "ai/base/provider_error.h"

namespace ai {

namespace {

// A missing key and a value that is not a string both give "", so callers test only for emptiness.
std::string Text(const util::json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ProviderErrorMessage(const util::json::Value& root) {
  if (!root.is_object()) return "";
  const std::string beside = Text(root, "message");
  auto e = root.find("error");
  if (e == root.end() || e->is_null()) return beside;
  if (e->is_object()) {
    if (std::string msg = Text(*e, "message"); !msg.empty()) return msg;
    if (!beside.empty()) return beside;
    return util::json::Dump(*e);
  }
  if (e->is_string()) {
    std::string name = e->get<std::string>();
    if (name.empty()) return beside;
    if (beside.empty() || beside == name) return name;
    return name + ": " + beside;
  }
  if (!beside.empty()) return beside;
  return util::json::Dump(*e);
}

std::string ProviderErrorDetail(std::string_view body) {
  auto v = util::json::Parse(body, util::json::LoneSurrogates::kReplace);
  if (v && v->is_object()) {
    // Valid JSON without words, such as {"error":null}, falls through and is quoted as a body.
    if (std::string msg = ProviderErrorMessage(*v); !msg.empty()) return ", message: " + msg;
  }
  if (body.empty()) return "";
  return ", body: " + std::string(body.substr(0, 512));
}

}  // namespace ai

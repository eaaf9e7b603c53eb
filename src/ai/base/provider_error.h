#pragma once
// The provider's own words in an error answer: OpenAI's {"error":{"message":...}}, and the shapes
// other servers write ({"error":"PayloadTooLargeError","message":"request entity too large"},
// {"message":...}).
#include <string>
#include <string_view>

#include "util/json.h"

namespace ai {

// The words of an error body's root object: error.message; an "error" text together with a
// "message" text beside it ("PayloadTooLargeError: request entity too large"); either one alone;
// an error object without a message as its JSON text. Empty when the body says nothing.
std::string ProviderErrorMessage(const util::json::Value& root);

// What follows the status of a non-2xx answer in an error text: ", message: <words>" when the
// body is JSON that carries them, else ", body: <its first 512 bytes>", else nothing.
std::string ProviderErrorDetail(std::string_view body);

}  // namespace ai

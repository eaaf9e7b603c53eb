#pragma once
// The default model endpoint: the base URL used to list a provider's models
// when its own base URL is empty, and the chat client's base URL for a
// provider without one. Start-up gives the engine its endpoint
// (DEFAULT_MODELS_URL overrides the built-in default).
#include <string>

namespace ai {

inline constexpr const char* kBuiltinDefaultModelEndpoint = "https://api.openai.com/v1";

}  // namespace ai

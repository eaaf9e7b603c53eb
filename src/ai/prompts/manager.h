#pragma once
// The prompt-template manager built from the templates inside the executable.
#include "util/error.h"

namespace ai::prompts {

// Builds the default manager from the built-in templates and keeps it, also when the build
// reports an error, which it then gives.
util::Status InitDefaultManagerFromEmbed();

}  // namespace ai::prompts

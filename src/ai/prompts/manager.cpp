#include "ai/prompts/manager.h"

namespace ai::prompts {

// No templates are built in yet: the manager is empty and the build succeeds.
util::Status InitDefaultManagerFromEmbed() { return {}; }

}  // namespace ai::prompts

// Routes of the AI writing API.
#include "api/routes.h"

namespace api {

void SetupPublicDialogueRoutes(http::RouterGroup& /*group*/) {}
void SetupChapterWritingRoutes(http::RouterGroup& /*group*/) {}
void SetupDialogueRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

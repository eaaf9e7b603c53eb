// Routes of the AI writing API.
#include "api/routes.h"

namespace api {

void SetupPublicChatRoutes(http::RouterGroup& /*group*/) {}
void SetupPublicGeneralChatRoutes(http::RouterGroup& /*group*/) {}
void SetupAuthRequiredChatRoutes(http::RouterGroup& /*group*/) {}
void SetupAuthRequiredGeneralChatRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

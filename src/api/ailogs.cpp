// Call-log browsing routes.
#include "api/routes.h"

namespace api {

void SetupAILogsRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

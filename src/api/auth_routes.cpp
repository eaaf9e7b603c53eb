// Account routes, relays and the update check.
#include "api/routes.h"

namespace api {

void SetupAuthRoutes(http::RouterGroup& /*group*/) {}
void SetupUpdateRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

// Scene routes.
#include "api/routes.h"

namespace api {

void RegisterSceneRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

// Asset routes.
#include "api/routes.h"

namespace api {

void RegisterAssetRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

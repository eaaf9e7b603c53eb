// Volume routes.
#include "api/routes.h"

namespace api {

void RegisterVolumeRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

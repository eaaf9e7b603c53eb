// Chapter snapshot routes.
#include "api/routes.h"

namespace api {

void RegisterSnapshotRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

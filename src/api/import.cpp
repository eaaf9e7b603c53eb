// Chapter import routes.
#include "api/routes.h"

namespace api {

void RegisterImportRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

// Chapter editing routes.
#include "api/routes.h"

namespace api {

void RegisterChapterRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

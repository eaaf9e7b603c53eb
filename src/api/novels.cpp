// Novel routes, style notes and the chapter-asset queue status.
#include "api/routes.h"

namespace api {

void RegisterNovelRoutes(http::RouterGroup& /*group*/) {}
void RegisterAuthRequiredNovelRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

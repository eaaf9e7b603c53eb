// Settings routes: data folder, statistics, generation settings.
#include "api/routes.h"

namespace api {

void SetupSettingsRoutes(http::RouterGroup& /*group*/) {}

}  // namespace api

/*
 * Builds the HTTP engine: middleware first, then the API routes, then the static files. The routes
 * under /api are split between a public group and two groups that run RequireAuth before their
 * handlers, so the group a route is registered in decides whether it needs a login. Handlers and
 * middleware reach shared services through the application that the first middleware puts into
 * each request.
 */
#include "api/router.h"

#include "api/app.h"
#include "api/routes.h"
#include "logging/logger.h"
#include "middleware/middleware.h"

#include "auth/session.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "ws/hub.h"
#include "web/static.h"

namespace api {

// The checks run left to right and stop at the first that fails, so the token is only looked at
// for a session that is logged in. Next runs the rest of the chain from inside this call; on
// refusal, Abort keeps the guarded handler from running after the 403 is written.
void RequireAuth(http::Context& c) {
  auto session = AppOf(c).Session();
  if (session && session->IsLoggedIn() && session->EnsureValidToken()) {
    c.Next();
    return;
  }
  c.JSON(403, R"({"code":403,"message":"authentication required"})");
  c.Abort();
}

void HealthHandler(http::Context& c) {
  // The answer is fixed text, so the version in it changes only when this line is edited.
  c.JSON(200, R"({"code":0,"message":"ok","data":{"status":"running","version":"1.0.5"}})");
}

void SetupPublicNovelRoutes(http::RouterGroup& public_group) {
  http::RouterGroup novels = public_group.Group("/novels");
  RegisterNovelRoutes(novels);
  RegisterAssetRoutes(novels);
  RegisterVolumeRoutes(novels);
  RegisterChapterRoutes(novels);
  RegisterImportRoutes(novels);
  RegisterSnapshotRoutes(novels);
  RegisterSceneRoutes(novels);
}

void SetupAuthRequiredNovelRoutes(http::RouterGroup& login_group) {
  http::RouterGroup novels = login_group.Group("/novels");
  RegisterAuthRequiredNovelRoutes(novels);
}

std::unique_ptr<http::Engine> NewRouter(App& app) {
  auto engine = std::make_unique<http::Engine>(http::EngineOptions{.request_logger = true, .recovery = true});
  // Read through the request's application, so the source outlives no application.
  middleware::SetDataFolderSource([](const http::Context& c) {
    // A request that has not been given its application yet yields an empty path instead of
    // reaching through a null pointer.
    return c.App() ? AppOf(c).Store().GetDataPath() : std::string();
  });
  // Must stay the first middleware, since what runs later finds the application through the
  // request. The engine keeps a reference to app, so app has to outlive the returned engine.
  engine->Use([&app](http::Context& c) {
    c.SetApp(&app);
    c.Next();
  });
  engine->Use(middleware::HostCheckMiddleware);
  engine->Use(middleware::CORSMiddleware);
  // The same refusals, asked before a request's body is read or held.
  engine->RefuseHeads(middleware::RefusesHead);
  engine->Use(middleware::RequestIDMiddleware);
  engine->Use(middleware::ErrorHandlingMiddleware(std::make_shared<logging::Logger>("backend-api")));

  engine->GET("/health", HealthHandler);
  // The health answer reads nothing and waits for nothing, so a probe is answered on the network
  // thread without queueing behind the workers.
  engine->ServeInline("GET", "/health");
  engine->GET("/api/ws", [](http::Context& c) { AppOf(c).Hub().HandleWebSocket(c); });

  http::RouterGroup pub = engine->Group("/api");
  SetupAuthRoutes(pub);
  SetupPublicNovelRoutes(pub);
  SetupPublicAIRoutes(pub);
  SetupSettingsRoutes(pub);
  SetupUpdateRoutes(pub);
  setupVectorStoreRoutes(pub);
  http::RouterGroup pub_novels = pub.Group("/novels");
  SetupPublicChatRoutes(pub_novels);
  SetupPublicDialogueRoutes(pub_novels);
  SetupPublicGeneralChatRoutes(pub);

  // Shares the /api prefix with the public group and differs from it by the login check alone.
  http::RouterGroup login = engine->Group("/api", {RequireAuth});
  SetupAuthRequiredNovelRoutes(login);
  SetupAuthRequiredAIRoutes(login);
  http::RouterGroup login_novels = login.Group("/novels");
  SetupAuthRequiredChatRoutes(login_novels);
  SetupAILogsRoutes(login);
  SetupAuthRequiredGeneralChatRoutes(login);

  http::RouterGroup writing = engine->Group("/api", {RequireAuth});
  SetupChapterWritingRoutes(writing);
  http::RouterGroup writing_novels = writing.Group("/novels");
  SetupDialogueRoutes(writing_novels);

  web::SetupStaticFiles(*engine);
  return engine;
}

}  // namespace api

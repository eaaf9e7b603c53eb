#include "api/router.h"

#include "api/routes.h"
#include "logging/logger.h"
#include "middleware/middleware.h"

#if __has_include("auth/session.h")
#include "auth/session.h"
#define QUILLORY_HAVE_AUTH 1
#endif
#if __has_include("ws/hub.h")
#include "ws/hub.h"
#define QUILLORY_HAVE_WS 1
#endif
#if __has_include("web/static.h")
#include "web/static.h"
#define QUILLORY_HAVE_WEB 1
#endif

namespace api {

void RequireAuth(http::Context& c) {
#ifdef QUILLORY_HAVE_AUTH
  auto session = auth::GetSession();
  if (session && session->IsLoggedIn() && session->EnsureValidToken()) {
    c.Next();
    return;
  }
#endif
  c.JSON(403, R"({"code":403,"message":"authentication required"})");
  c.Abort();
}

void HealthHandler(http::Context& c) {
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

std::unique_ptr<http::Engine> NewRouter() {
  auto engine = std::make_unique<http::Engine>(http::EngineOptions{.request_logger = true, .recovery = true});
  engine->Use(middleware::CORSMiddleware);
  engine->Use(middleware::RequestIDMiddleware);
  engine->Use(middleware::ErrorHandlingMiddleware(std::make_shared<logging::Logger>("backend-api")));

  engine->GET("/health", HealthHandler);
#ifdef QUILLORY_HAVE_WS
  engine->GET("/api/ws", [](http::Context& c) { ws::HandleWebSocket(c); });
#endif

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

#ifdef QUILLORY_HAVE_WEB
  web::SetupStaticFiles(*engine);
#endif
  return engine;
}

}  // namespace api

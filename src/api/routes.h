#pragma once
// The route registrars. Each family of routes registers itself on the group it
// is given; `NewRouter` (api/router.h) makes the groups and calls these in the
// order of the route table. Paths are relative to the group's prefix.
#include "http/router.h"

namespace api {

// ---- public "/api" group ----
// "/auth/*" and "/feedback" (api/auth_routes.cpp).
void SetupAuthRoutes(http::RouterGroup& public_group);
// "/updates/check" (api/auth_routes.cpp).
void SetupUpdateRoutes(http::RouterGroup& public_group);
// "/settings/*" (api/settings.cpp).
void SetupSettingsRoutes(http::RouterGroup& public_group);

// Makes "/novels" under the public group and calls the Register* functions below on it
// (api/router.cpp).
void SetupPublicNovelRoutes(http::RouterGroup& public_group);

// ---- public "/api/novels" group (paths start after "/api/novels") ----
void RegisterNovelRoutes(http::RouterGroup& novels);     // api/novels.cpp (also the queue status)
void RegisterVolumeRoutes(http::RouterGroup& novels);    // api/volumes.cpp
void RegisterChapterRoutes(http::RouterGroup& novels);   // api/chapters.cpp
void RegisterSnapshotRoutes(http::RouterGroup& novels);  // api/snapshots.cpp
void RegisterSceneRoutes(http::RouterGroup& novels);     // api/scenes.cpp
void RegisterAssetRoutes(http::RouterGroup& novels);     // api/assets.cpp
void RegisterImportRoutes(http::RouterGroup& novels);    // api/import.cpp

// ---- login-required "/api" group ----
// Makes "/novels" under the login-required group and calls RegisterAuthRequiredNovelRoutes
// (api/router.cpp).
void SetupAuthRequiredNovelRoutes(http::RouterGroup& login_group);
// The login-required routes under "/api/novels" (api/novels.cpp).
void RegisterAuthRequiredNovelRoutes(http::RouterGroup& login_novels);
// The login-required chapter routes (the skeleton read), called by it (api/chapters.cpp).
void RegisterAuthRequiredChapterRoutes(http::RouterGroup& login_novels);
// "/ai-logs/*" (api/ailogs.cpp).
void SetupAILogsRoutes(http::RouterGroup& login_group);

// ---- routes of the semantic index and of the AI writing API (api/ai_*.cpp, api/vectorstore.cpp,
//      api/chat_sessions.cpp, api/chapter_writing.cpp, api/dialogue.cpp) ----
void SetupPublicAIRoutes(http::RouterGroup& public_group);              // "/ai"
void setupVectorStoreRoutes(http::RouterGroup& public_group);           // "/vectorstore"
void SetupPublicChatRoutes(http::RouterGroup& public_novels);           // "/:id/chat-sessions"
void SetupPublicDialogueRoutes(http::RouterGroup& public_novels);       // available characters
void SetupPublicGeneralChatRoutes(http::RouterGroup& public_group);     // "/chat-sessions"
void SetupAuthRequiredAIRoutes(http::RouterGroup& login_group);         // "/ai"
void SetupAuthRequiredChatRoutes(http::RouterGroup& login_novels);      // "/:id/chat-sessions/..."
void SetupAuthRequiredGeneralChatRoutes(http::RouterGroup& login_group);  // "/chat-sessions/..."
void SetupChapterWritingRoutes(http::RouterGroup& writing_group);       // "/novels/..."
void SetupDialogueRoutes(http::RouterGroup& writing_novels);            // dialogue chat, opening directive

}  // namespace api

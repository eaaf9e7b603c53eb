#pragma once
// The one HTTP engine of the process: the middlewares, /health and the
// websocket route, the public and login-required route groups with every
// registrar, and the fallback that serves the front end's files.
#include <memory>

#include "http/context.h"
#include "http/router.h"

namespace api {

class App;

// Built once at start, before the server listens; every request it serves reaches `app` (which
// must outlive it) through AppOf (api/app.h).
std::unique_ptr<http::Engine> NewRouter(App& app);

// The login check of the login-required groups: runs the rest of the chain when the
// application's sign-in session is signed in with a valid (refreshed when needed) token, else
// answers 403 {"code":403,"message":"authentication required"}.
void RequireAuth(http::Context& c);

// GET /health.
void HealthHandler(http::Context& c);

}  // namespace api

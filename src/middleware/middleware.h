#pragma once
// The middlewares every request passes, in this order after the router's own
// request logger and recovery: cross-origin handling, the request id, and the
// "HTTP request completed" entry.
#include <memory>

#include "http/context.h"
#include "logging/logger.h"

namespace middleware {

// True when HostCheckMiddleware or CORSMiddleware refuses a request with these head facts: the
// server asks it before it reads or holds any of a request's body (Engine::RefuseHeads).
bool RefusesHead(const http::HeadFacts& facts);

// Refuses with 403 a request whose Host header names another machine
// (IsLocalHost), before anything else runs: a page of a domain that resolves to
// a loopback address must not reach the API. A request without Host passes.
void HostCheckMiddleware(http::Context& c);

// Cross-origin requests. A request from the request's own host passes
// untouched, and so does one without an Origin, unless it is for /api and the
// browser marks it "Sec-Fetch-Site: cross-site" (an image or a link on a page
// of another site). A trusted origin (IsTrustedOrigin) gets
// Access-Control-Allow-Origin set to that origin with "Vary: Origin" and
// credentials allowed; its preflight is answered 204 at once. Every request
// from any other origin, whatever its method, is refused with 403 before its
// handler runs.
void CORSMiddleware(http::Context& c);

// A fresh random UUID per request, kept under "request_id" in the context and
// sent as the header "X-Request-ID".
void RequestIDMiddleware(http::Context& c);

// Runs the rest of the chain, then writes one INFO entry "HTTP request completed"
// with method, path, status_code, duration_ms, request_id, user_agent and client_ip.
// A request whose handler throws gets no entry.
http::Handler ErrorHandlingMiddleware(std::shared_ptr<const logging::Logger> logger);

}  // namespace middleware

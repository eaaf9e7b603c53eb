#pragma once
// Our router on top of the raw request handler: route groups with their own
// middleware chains, path parameters (":name", never holding "/"), fixed
// segments that win over parameters, the trailing-slash redirect (301 for GET,
// 307 otherwise, before any middleware), and a fallback for every path (or
// method) that no route takes.
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

class Engine;

class RouterGroup {
 public:
  // A sub-group: its prefix is appended to this group's, its middlewares run after this group's.
  RouterGroup Group(std::string_view prefix, HandlerChain middlewares = {});
  // Adds a middleware to this group (for routes registered after the call).
  void Use(Handler middleware);

  void Handle(std::string_view method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
  void PUT(std::string_view path, Handler handler) { Handle("PUT", path, std::move(handler)); }
  void DELETE(std::string_view path, Handler handler) { Handle("DELETE", path, std::move(handler)); }
  // The answer of a route to a request whose body is over the server's limit: the server, which
  // answers such requests 413 from their head, runs this handler instead (after the engine's and
  // the group's middlewares) without reading the body. Register it with the route.
  void OnBodyTooLarge(std::string_view method, std::string_view path, Handler handler);

  const std::string& Prefix() const { return prefix_; }

 protected:
  RouterGroup(Engine* engine, std::string prefix, HandlerChain chain)
      : engine_(engine), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Engine* engine_;
  std::string prefix_;
  HandlerChain chain_;
  friend class Engine;
};

struct EngineOptions {
  // One line per request on standard output ("[HTTP] ... | status | duration | client | METHOD "path"").
  bool request_logger = true;
  // An exception that escapes a handler answers 500 with an empty body and its text on standard error.
  bool recovery = true;
};

class Engine : public RouterGroup {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middlewares run for every request that reaches a route or the fallback, in the
  // order of their Use calls, before the middlewares of the route's groups.
  using RouterGroup::Use;
  // The handler for paths (and methods) that no route takes; without one the answer is 404
  // "404 page not found" (text/plain).
  void NoRoute(Handler handler);

  // Routes one request through the middlewares and its handler, then finishes the answer.
  void ServeHTTP(Context& ctx);

  // Registration (used by groups).
  void AddRoute(std::string_view method, std::string path, HandlerChain chain);
  void AddBodyTooLargeRoute(std::string_view method, std::string path, HandlerChain chain);
  // True when the route that takes the method and (decoded) path answers bodies over the limit itself.
  bool TakesBodyTooLarge(std::string_view method, std::string_view path) const;

  // Marks an exact method and path whose handler (and the engine's middlewares) touch no disk and no
  // peer and never wait: the server runs such requests on the network thread that read them instead
  // of handing them to a worker. Every other request runs on a worker of its own. Set before serving.
  void ServeInline(std::string_view method, std::string_view path);
  bool IsInline(std::string_view method, std::string_view raw_path) const;

  // The check of the engine's middlewares that refuses a request from its head alone (its Host,
  // its Origin): the server asks it as a head with a body arrives, and a request it refuses has
  // none of its body read or held; the middlewares then answer it, the body left unread and the
  // connection closed after the answer. Set before serving.
  void RefuseHeads(HeadCheck check);
  bool RefusesHead(const HeadFacts& facts) const;

 private:
  friend class RouterGroup;
  // Use() on the engine itself: the middleware runs before every route's chain and the fallback,
  // whenever the route was registered.
  void UseGlobal(Handler middleware);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

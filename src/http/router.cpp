/*
 * Matches each request's method and path against a tree of path segments and runs the handler
 * chain stored where the path ends. Registration goes from a group, which joins prefixes and
 * copies its middlewares, to the engine, which grows the tree. ServeHTTP looks the path up there,
 * and when no route matches it redirects or runs the fallback. The tree and the lists carry no
 * lock while the server's threads read them, so registration must be complete before serving
 * starts.
 */
#include "http/router.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>

#include "util/log.h"

namespace http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path must begin with "/".
std::vector<std::string_view> SplitPath(std::string_view path) {
  // These views point into the caller's text, which must outlive them.
  std::vector<std::string_view> segs;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // With no slash left, substr takes the whole rest, so a path ending in "/" yields a last empty
    // segment; that is what tells "/a/" from "/a".
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Joins a group prefix and a route path the way a writer of route tables expects:
// ("/api", "/novels") -> "/api/novels", ("/api/novels", "") -> "/api/novels",
// a trailing slash of the relative path is kept.
std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return prefix.empty() ? std::string("/") : std::string(prefix);
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Both sides have lost their slashes at the seam, so exactly one joins them: "/api/" and "//x/"
  // give "/api/x/", and "/" with "/x" gives "/x".
  out += '/';
  out += relative;
  return out;
}

// "2006/01/02 - 15:04:05" of now, local time; written once a second per thread.
const std::string& LocalTimeText() {
  struct Cache {
    // A value no real clock reading has, so a thread's first call formats the text.
    int64_t unix = INT64_MIN;
    std::string text;
  };
  // One cache per thread needs no lock. The returned reference shows new text after a later call
  // on the same thread.
  thread_local Cache c;
  util::Time now = util::NowLocal();
  if (now.Unix() != c.unix) {
    c.unix = now.Unix();
    c.text = now.FormatLayout("YYYY/MM/DD - hh:mm:ss");
  }
  return c.text;
}

std::string DurationText(std::chrono::steady_clock::duration d) {
  double us = std::chrono::duration<double, std::micro>(d).count();
  // The unit follows the size: 1500 microseconds print as "1.500ms", 2000000 as "2.000s".
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1000 * 1000) return fmt::format("{:.3f}ms", us / 1000);
  return fmt::format("{:.3f}s", us / 1e6);
}

// A decoded path written back as a URL path: bytes outside the unreserved and sub-delimiter
// characters are percent-encoded.
std::string EscapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make the shift below index before the digits.
  // A space (0x20) becomes "%20", and "?" is encoded too, so it cannot start a query.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void DefaultNotFound(Context& c) { c.String(404, "404 page not found"); }

}  // namespace

// ---- RouterGroup ----

RouterGroup RouterGroup::Group(std::string_view prefix, HandlerChain middlewares) {
  // The sub-group gets a copy, so a middleware added to this group later does not reach it.
  HandlerChain chain = chain_;
  for (auto& m : middlewares) chain.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(prefix_, prefix), std::move(chain));
}

void RouterGroup::Use(Handler middleware) {
  // Use on the engine itself goes to the global list and leaves the engine's own chain_ empty.
  // Groups made from the engine therefore do not inherit those middlewares, which would otherwise
  // run twice.
  if (static_cast<RouterGroup*>(engine_) == this) {
    engine_->UseGlobal(std::move(middleware));
    return;
  }
  chain_.push_back(std::move(middleware));
}

void RouterGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  // The route keeps its own copy of the chain as it stands now, with the handler last.
  HandlerChain chain = chain_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(method, JoinPaths(prefix_, path), std::move(chain));
}

void RouterGroup::OnBodyTooLarge(std::string_view method, std::string_view path, Handler handler) {
  HandlerChain chain = chain_;
  chain.push_back(std::move(handler));
  engine_->AddBodyTooLargeRoute(method, JoinPaths(prefix_, path), std::move(chain));
}

// ---- Engine ----

struct Engine::Impl {
  struct Route {
    std::string pattern;
    std::vector<std::string> param_names;  // one per parameter segment, in order
    HandlerChain chain;
    HandlerChain too_large_chain;  // for requests whose body is over the server's limit
  };
  struct Node {
    // std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
    // Shared by all parameter names at this position: "/:id" and "/:name" lead to the same node,
    // which is why the names are kept in the route.
    std::unique_ptr<Node> param;
    std::map<std::string, Route, std::less<>> routes;  // by method
  };

  EngineOptions options;
  Node root;
  HandlerChain global;  // engine-wide middlewares
  Handler no_route;
  std::vector<std::string> inline_routes;  // "METHOD path"
  HeadCheck head_check;

  // Finds the route of `method` for the segments, fixed segments first, backtracking to
  // parameters. Parameter values are pushed onto `values` in order.
  const Route* Match(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                     std::string_view method, std::vector<std::string_view>& values) const {
    // A path that ends here without this method counts as a miss, so the callers go on trying.
    // With GET /novels/new and POST /novels/:id, a POST to /novels/new fails under "new" and then
    // matches the parameter with the value "new".
    if (i == segs.size()) {
      auto it = node.routes.find(method);
      return it == node.routes.end() ? nullptr : &it->second;
    }
    if (auto it = node.fixed.find(segs[i]); it != node.fixed.end()) {
      if (const Route* r = Match(*it->second, segs, i + 1, method, values)) return r;
    }
    // A parameter never takes an empty segment, so "/novels/" does not match "/novels/:id".
    if (node.param && !segs[i].empty()) {
      values.push_back(segs[i]);
      if (const Route* r = Match(*node.param, segs, i + 1, method, values)) return r;
      // Undoes the push of a failed branch, so that the values left at a match are those of its
      // own parameters.
      values.pop_back();
    }
    return nullptr;
  }

  // The route node of a pattern, made when missing; the parameter names are pushed onto `names`.
  Node* NodeFor(const std::string& path, std::vector<std::string>& names) {
    Node* node = &root;
    for (std::string_view seg : SplitPath(path)) {
      if (!seg.empty() && seg.front() == ':') {
        names.emplace_back(seg.substr(1));
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        auto it = node->fixed.find(seg);
        if (it == node->fixed.end()) it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
    return node;
  }

  const Route* Find(std::string_view method, std::string_view path, std::vector<std::string_view>& values) const {
    // SplitPath drops the first character unchecked, so an empty path must not get that far.
    if (path.empty() || path.front() != '/') return nullptr;
    values.clear();
    // The values are views into `path`, not into the temporary segment list, so they stay valid as
    // long as the caller's path does.
    return Match(root, SplitPath(path), 0, method, values);
  }
};

Engine::Engine(EngineOptions options) : RouterGroup(this, "", {}), impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

// Defined here because destroying impl_ needs the complete Impl type.
Engine::~Engine() = default;

void Engine::UseGlobal(Handler middleware) { impl_->global.push_back(std::move(middleware)); }

void Engine::NoRoute(Handler handler) { impl_->no_route = std::move(handler); }

void Engine::AddRoute(std::string_view method, std::string path, HandlerChain chain) {
  // A group prefix without a leading slash gets one here: "api/x" becomes "/api/x".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::vector<std::string> names;
  Impl::Node* node = impl_->NodeFor(path, names);
  auto& route = node->routes[std::string(method)];
  // The pattern is set only below and is never empty then, so an entry made by
  // AddBodyTooLargeRoute alone raises no warning.
  if (!route.pattern.empty()) {
    util::WriteStderr("[HTTP] route " + std::string(method) + " " + path +
                      " registered twice; the later handler is used\n");
  }
  // A repeated registration replaces these three fields; the entry's too_large_chain stays.
  route.pattern = path;
  route.param_names = std::move(names);
  route.chain = std::move(chain);
}

void Engine::AddBodyTooLargeRoute(std::string_view method, std::string path, HandlerChain chain) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::vector<std::string> names;
  Impl::Node* node = impl_->NodeFor(path, names);
  // Shares the entry AddRoute fills for the same method and path, whichever call comes first.
  node->routes[std::string(method)].too_large_chain = std::move(chain);
}

bool Engine::TakesBodyTooLarge(std::string_view method, std::string_view path) const {
  std::vector<std::string_view> values;
  const Impl::Route* route = impl_->Find(method, path, values);
  return route != nullptr && !route->too_large_chain.empty();
}

void Engine::ServeHTTP(Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  try {
    std::vector<std::string_view> values;
    const std::string& path = ctx.Path();
    if (const Impl::Route* route = impl_->Find(ctx.Method(), path, values)) {
      // The parameters are copied into strings of their own, as the values are only views into the
      // path.
      std::vector<std::pair<std::string, std::string>> params;
      params.reserve(values.size());
      for (size_t i = 0; i < values.size(); ++i) params.emplace_back(route->param_names[i], std::string(values[i]));
      // Both choices are stored chains, so this binds a reference without copying. An oversized
      // request whose route has no chain for it gets the ordinary one.
      const HandlerChain& own =
          ctx.BodyTooLarge() && !route->too_large_chain.empty() ? route->too_large_chain : route->chain;
      // The engine's middlewares, then the route's chain, run where they are.
      ctx.SetRoute(route->pattern, std::move(params), impl_->global, own);
      ctx.Next();
    } else {
      // The other form of the path (with or without its trailing slash) may be a route of this method.
      std::string other;
      if (path.size() > 1 && path.back() == '/') {
        other = path.substr(0, path.size() - 1);
      } else if (!path.empty()) {
        other = path + "/";
      }
      if (!other.empty() && impl_->Find(ctx.Method(), other, values)) {
        // The path was matched in decoded form and must be encoded again for the header; the raw
        // query is appended as it came.
        std::string location = EscapePath(other);
        // Never a protocol-relative address ("//host/...").
        while (location.size() > 1 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
        if (!ctx.RawQuery().empty()) location += "?" + ctx.RawQuery();
        // 307 makes the client repeat the method and body, which a 301 does not guarantee for a
        // POST.
        ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, location);
      } else {
        // A copy this time, because the fallback handler is appended and the global list must stay
        // as it is.
        HandlerChain chain = impl_->global;
        chain.push_back(impl_->no_route ? impl_->no_route : Handler(DefaultNotFound));
        ctx.SetRoute("", {}, std::move(chain));
        ctx.Next();
      }
    }
    ctx.Finish();
  } catch (...) {
    // Without recovery the exception goes on to the caller, and the request line below is not
    // written.
    if (!impl_->options.recovery) throw;
    std::string what;
    try {
      // Rethrown inside the handler only to learn its type and get at its text.
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    util::WriteStderr(fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n", LocalTimeText(), ctx.Method(),
                                  ctx.Req().raw_path, what));
    // Headers set so far (the request id) stay; a started answer cannot change any more.
    ctx.Data(500, "", "");
  }
  // Runs after recovery, so a recovered request is logged too, with the time spent in its
  // handlers.
  if (impl_->options.request_logger) {
    std::string target = ctx.Req().raw_path;
    if (!ctx.RawQuery().empty()) target += "?" + ctx.RawQuery();
    std::string line = fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\"\n", LocalTimeText(),
                                   ctx.StatusCode(), DurationText(std::chrono::steady_clock::now() - start),
                                   ctx.ClientIP(), ctx.Method(), target);
    util::WriteStdout(line);
  }
}

void Engine::RefuseHeads(HeadCheck check) { impl_->head_check = std::move(check); }

bool Engine::RefusesHead(const HeadFacts& facts) const {
  // With no check set, no head is refused.
  return impl_->head_check && impl_->head_check(facts);
}

void Engine::ServeInline(std::string_view method, std::string_view path) {
  impl_->inline_routes.push_back(std::string(method) + " " + std::string(path));
}

bool Engine::IsInline(std::string_view method, std::string_view raw_path) const {
  for (const auto& r : impl_->inline_routes) {
    // The size test comes first, so the index at method.size() stays in range: "GET" and "/x" need
    // 3 + 1 + 2 = 6 characters. The path is compared undecoded, so an escaped spelling of it does
    // not match.
    if (r.size() == method.size() + 1 + raw_path.size() && r.compare(0, method.size(), method) == 0 &&
        r[method.size()] == ' ' && r.compare(method.size() + 1, std::string::npos, raw_path) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace http

#include <algorithm>
#include <string>

#include "util/log.h"
#include "ws/hub.h"

namespace ws {

namespace {

std::string lowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  std::string l = lowerText(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t end = l.find(',', start);
    if (end == std::string::npos) end = l.size();
    std::string_view item(l.data() + start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    start = end + 1;
  }
  return false;
}

// Why the request cannot be upgraded, empty when it can.
std::string upgradeProblem(const http::Context& ctx) {
  if (!hasToken(ctx.GetHeader("Connection").value_or(""), "upgrade"))
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
           "'Connection' header";
  if (!hasToken(ctx.GetHeader("Upgrade").value_or(""), "websocket"))
    return "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
           "'Upgrade' header";
  if (ctx.Method() != "GET")
    return "websocket: the client is not using the websocket protocol: request method is not GET";
  if (ctx.GetHeader("Sec-WebSocket-Version").value_or("") != "13")
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (ctx.GetHeader("Sec-WebSocket-Key").value_or("").empty())
    return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  return {};
}

}  // namespace

void Hub::HandleWebSocket(http::Context& ctx) {
  std::string novel_id = ctx.Query("novel_id").value_or("");
  std::string origin = ctx.GetHeader("Origin").value_or("");
  if (std::string problem = upgradeProblem(ctx); !problem.empty()) {
    util::Logf("[WS] 升级失败: {}", problem);
    ctx.String(400, "Bad Request");
    return;
  }
  if (!OriginAllowed(origin, ctx.Host())) {
    util::Logf("[WS] 升级失败: {}", "websocket: request origin not allowed");
    ctx.String(403, "Forbidden");
    return;
  }
  bool ok = Connect(novel_id, [&ctx](http::WebSocketHandlers h) { return ctx.UpgradeWebSocket(std::move(h)); });
  if (!ok) {
    util::Logf("[WS] 升级失败: {}", "websocket: the connection could not be upgraded");
    if (!ctx.Written()) ctx.String(500, "Internal Server Error");
  }
}

void HandleWebSocket(http::Context& ctx) { GetHub().HandleWebSocket(ctx); }

}  // namespace ws

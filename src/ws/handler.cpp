#include <string>

#include "middleware/origin.h"
#include "util/log.h"
#include "ws/hub.h"

namespace ws {

void Hub::HandleWebSocket(http::Context& ctx) {
  std::string novel_id = ctx.Query("novel_id").value_or("");
  std::string origin = ctx.GetHeader("Origin").value_or("");
  std::string host = ctx.Host();
  if ((!host.empty() && !middleware::IsLocalHost(host)) || !middleware::IsTrustedOrigin(origin, host)) {
    util::Logf("[WS] 升级失败: {}", "websocket: request origin not allowed");
    ctx.String(403, "Forbidden");
    return;
  }
  bool ok =
      Connect(novel_id, [&ctx](http::WebSocketHandlers h) { return ctx.UpgradeWebSocket(std::move(h)); });
  if (!ok) {
    // The server has answered the request with its error status.
    util::Logf("[WS] 升级失败: {}",
               ctx.UpgradeError().empty() ? "websocket upgrade failed" : ctx.UpgradeError());
  }
}

void HandleWebSocket(http::Context& ctx) { GetHub().HandleWebSocket(ctx); }

}  // namespace ws

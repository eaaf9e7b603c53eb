/*
 * Admits or refuses a WebSocket request: the host and origin are checked first, then TryConnect
 * takes a place and performs the upgrade, and each refusal is logged.
 */
#include <string>

#include "middleware/errors.h"
#include "middleware/origin.h"
#include "util/log.h"
#include "ws/hub.h"

namespace ws {

void Hub::HandleWebSocket(http::Context& ctx) {
  std::string novel_id = ctx.Query("novel_id").value_or("");
  std::string origin = ctx.GetHeader("Origin").value_or("");
  std::string host = ctx.Host();
  // An empty host skips only the local-host test; the origin is still judged.
  if ((!host.empty() && !middleware::IsLocalHost(host)) || !middleware::IsTrustedOrigin(origin, host)) {
    util::Logf("[WS] 升级失败: {}", "websocket: request origin not allowed");
    ctx.String(403, "Forbidden");
    return;
  }
  // The upgrade is passed as a callback so that a place is reserved before it runs; TryConnect
  // calls it before returning, so capturing ctx by reference holds.
  auto result =
      TryConnect(novel_id, [&ctx](http::WebSocketHandlers h) { return ctx.UpgradeWebSocket(std::move(h)); });
  if (result == ConnectResult::kFull) {
    // Refused before the upgrade, with a plain answer.
    util::Logf("[WS] 升级失败: {}", "websocket: too many connections");
    middleware::WriteShortError(ctx, 503, "连接数已达上限");
  } else if (result == ConnectResult::kUpgradeFailed) {
    // The server has answered the request with its error status.
    util::Logf("[WS] 升级失败: {}",
               ctx.UpgradeError().empty() ? "websocket upgrade failed" : ctx.UpgradeError());
  }
}


}  // namespace ws

/*
 * Turns one request's outcome into a RESTinio answer: a whole response, a chunked stream or a
 * websocket. The first way taken sets `answered_`, after which a further send does nothing and a
 * further stream or upgrade gives null. Whole answers pass through SendRaw, which sends statuses
 * that allow no body down a path of their own. Streams and websockets are also put in the
 * registry, so that a lost connection or a server stop reaches them.
 */
#include "http/responder.h"

#include <fmt/format.h>

#include "http/event_stream.h"
#include "http/websocket_connection.h"

namespace http {

void RestinioResponder::Send(int status, const HeaderList& headers, std::string body) {
  if (answered_) return;
  answered_ = true;
  if (close_after_) {
    // The caller's headers are const, so the close is set on a copy. ApplyHeaders or SendBodiless
    // then turns it into RESTinio's own close setting.
    HeaderList closing = headers;
    closing.Set("Connection", "close");
    SendRaw(reg_.get(), req_, status, closing, std::move(body), head_, std::move(keep_));
    return;
  }
  SendRaw(reg_.get(), req_, status, headers, std::move(body), head_, std::move(keep_));
}

void RestinioResponder::SendRaw(Registry* reg, const restinio::request_handle_t& req, int status,
                                const HeaderList& headers, std::string body, bool head,
                                std::shared_ptr<void> keep) {
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    SendBodiless(reg, req, status, headers, std::move(keep));
    return;
  }
  auto resp = req->create_response<restinio::user_controlled_output_t>(StatusLine(status));
  ApplyHeaders(resp, headers);
  // Set from the full body before the HEAD check, so a HEAD answer announces the length a GET
  // would have, yet carries no bytes.
  resp.set_content_length(body.size());
  if (!head && !body.empty()) resp.set_body(std::move(body));
  Done(resp, std::move(keep));
}

void RestinioResponder::SendBodiless(Registry* reg, const restinio::request_handle_t& req, int status,
                                     const HeaderList& headers, std::shared_ptr<void> keep) {
  // Starts from what the client asked for; a "Connection: close" among the headers can only turn
  // it off. The head built below needs the result as text, and the builder needs it to close the
  // connection.
  bool keep_alive = req->header().should_keep_alive();
  std::string fields;
  for (const auto& [name, value] : headers.items) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) keep_alive = false;
      continue;
    }
    // Line breaks are turned into spaces, as a CR or LF in a name or value would otherwise start a
    // header line of its own.
    fields += CleanHeaderText(name);
    fields += ": ";
    fields += CleanHeaderText(value);
    fields += "\r\n";
  }
  // RESTinio's builders always write a Content-Length: the answer goes out in its turn with a
  // head of its own, which the connection's socket writes in place of the builder's.
  std::shared_ptr<SocketLink> link;
  if (reg != nullptr) {
    // Asking for the remote endpoint can throw once the peer has gone. The link then stays null,
    // and the answer goes out with the builder's own head.
    try {
      link = reg->sockets.Find(req->remote_endpoint());
    } catch (...) {
    }
  }
  restinio::http_status_line_t line = StatusLine(status);
  if (link) {
    // For a 204 on a kept connection with no other headers, this gives the status line,
    // `Connection: keep-alive` and the empty line, with no length. `fields` already ends each of
    // its lines in CRLF.
    std::string head = fmt::format("HTTP/1.1 {:03d} {}\r\nConnection: {}\r\n{}\r\n", status,
                                   StatusText(status), keep_alive ? "keep-alive" : "close", fields);
    line = restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                        link->HoldHead(std::move(head))};
  }
  auto resp = req->create_response<restinio::user_controlled_output_t>(std::move(line));
  if (!keep_alive) resp.connection_close();
  // With a link, the headers are already in the held head; only the builder's own head needs them
  // here.
  if (!link) ApplyHeaders(resp, headers);
  resp.set_content_length(0);
  Done(resp, std::move(keep));
}

std::shared_ptr<Stream> RestinioResponder::StartStream(int status, const HeaderList& headers) {
  if (answered_) return nullptr;
  answered_ = true;
  auto resp = req_->create_response<restinio::chunked_output_t>(StatusLine(status));
  ApplyHeaders(resp, headers);
  if (close_after_) resp.connection_close();
  resp.flush();  // the status line and headers leave at once
  auto stream = std::make_shared<ChunkedStream>(std::move(resp), std::move(keep_));
  // Registered last: if the connection closed in the meantime, the registry marks the stream
  // closed at once, and the caller still gets a stream, not null.
  reg_->AddStream(req_->connection_id(), stream);
  return stream;
}

// A frame or message over the limit is refused from its header, before RESTinio reserves room
// for it: the connection closes with 1009; a close frame of one byte with 1002.
void RestinioResponder::LimitIncomingFrames(WsCore& core) {
  if (!core.link) return;
  // Zero means no limit, expressed as the largest size so that the comparison needs no special
  // case.
  const size_t limit = core.handlers.max_message_bytes == 0 ? SIZE_MAX : core.handlers.max_message_bytes;
  // The weak pointer keeps this callback from holding the core alive; frames refused after the
  // core has gone are ignored.
  core.link->LimitFrames(limit, [weak = core.weak_from_this()](int code) {
    if (auto c = weak.lock()) c->Close(code, code == 1009 ? "message too big" : "");
  });
}

std::shared_ptr<WebSocket> RestinioResponder::Upgrade(const HeaderList& response_headers,
                                                      WebSocketHandlers handlers) {
  if (answered_) return nullptr;
  auto key = req_->header().opt_value_of(restinio::http_field::sec_websocket_key);
  // Nothing has been sent and `answered_` is still false, so the caller can answer with an
  // ordinary response.
  if (!key) return nullptr;

  restinio::http_header_fields_t fields;
  for (const auto& [name, value] : response_headers.items) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || EqualFold(name, "Upgrade") || EqualFold(name, "Content-Type")) {
      continue;
    }
    fields.add_field(CleanHeaderText(name), CleanHeaderText(value));
  }
  std::string accept_src(*key);
  // The websocket standard's fixed suffix: the client hashes its key with the same text and
  // compares, which shows that the server understood the handshake.
  accept_src += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = restinio::utils::sha1::make_digest(accept_src);
  fields.set_field(restinio::http_field::sec_websocket_accept,
                   restinio::utils::base64::encode(restinio::utils::sha1::to_string(digest)));
  fields.set_field(restinio::http_field::upgrade, "websocket");

  auto core = std::make_shared<WsCore>();
  core->handlers = std::move(handlers);
  core->io = reg_->io;
  try {
    core->link = reg_->sockets.Find(req_->remote_endpoint());
  } catch (...) {
  }

  rws::ws_handle_t wsh;
  try {
    // Delayed activation keeps frames from being read until the handle and the frame limit are set
    // below.
    wsh = rws::upgrade<Traits>(*req_, rws::activation_t::delayed, std::move(fields), WsFrameHandler{core});
  } catch (...) {
    return nullptr;
  }
  // Set only after the upgrade succeeded, so a failed one leaves the request open to an ordinary
  // answer.
  answered_ = true;
  {
    // Frames read from now on wait for this lock, so they find the handle in place.
    std::lock_guard lock(core->mu);
    core->wsh = wsh;
    LimitIncomingFrames(*core);
    activate(*wsh);
  }
  reg_->AddSocket(core);
  return std::make_shared<WsImpl>(core);
}

void RestinioResponder::OnConnectionClose(std::function<void()> fn) {
  if (!close_watch_) {
    close_watch_ = std::make_shared<CloseWatch>();
    // The registry holds the watch weakly, so `close_watch_` is what keeps it alive. One watch
    // serves all callbacks of this request.
    reg_->WatchClose(req_->connection_id(), close_watch_);
  }
  close_watch_->Add(std::move(fn));
}

}  // namespace http

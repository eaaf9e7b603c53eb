/*
 * Plays scripted HTTP answers on a loopback port and keeps a record of what was asked. On and its
 * wrappers Reply and ReplySequence fill a map from method and path to a handler; the server hands
 * each connection to serve, which loops over its requests, records each one, looks up its handler
 * and writes the reply. The map and the record are shared between the test and the connections, so
 * one mutex guards both. A request with no handler gets a 404 with a JSON body.
 */
#include "support/fake_user_service.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/held_port.h"
#include "support/loopback_server.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // If a header was sent twice, the first one in arrival order wins.
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::JSONField(std::string_view key) const {
  // With exceptions turned off, a malformed body gives a discarded value, so bad JSON, a missing
  // key and a non-string value all end as "".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

struct FakeUserService::Impl {
  std::unique_ptr<LoopbackServer> server;  // made after the rest, stopped before it goes

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<RecordedRequest> requests;

  void serve(std::shared_ptr<tcp::socket> sock) {
    // Lives outside the loop because a read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(*sock, buf, req, ec);
      if (ec) break;
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto q = rec.target.find('?');
      // For "/a?x=1" the path is "/a" and the query "x=1"; without a '?', q is npos and substr
      // keeps the whole target.
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      Handler h;
      {
        std::lock_guard l(mu);
        // Recorded before the reply is made, so a test that has its answer already finds the
        // request in Requests().
        requests.push_back(rec);
        auto it = handlers.find({rec.method, rec.path});
        // The handler is copied out and called after the lock is released, so it may itself call
        // On or Requests, and a slow one doesn't hold up other connections.
        if (it != handlers.end()) h = it->second;
      }
      FakeReply r;
      if (h) {
        r = h(rec);
      } else {
        r.status = 404;
        r.body = R"({"code":404,"message":"not found"})";
      }
      if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      // Checked after the delay, so a stop that came during the sleep ends the connection without
      // an answer.
      if (r.drop || server->Stopping()) break;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = r.body;
      // Derives Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      bhttp::write(*sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    // The socket is closed by the destructor, once no thread uses it.
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeUserService::FakeUserService() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // A copy of the backlog: make_unique takes its arguments by reference, and asio declares the
  // constant without a definition to bind one to (unoptimised and sanitizer builds do not link).
  const int backlog = asio::socket_base::max_listen_connections;
  impl_->server = std::make_unique<LoopbackServer>(
      backlog, false,
      [impl](const std::shared_ptr<tcp::socket>& sock) { impl->serve(sock); });
  port_ = impl_->server->Port();
}

// Stops the server while the mutex, handlers and record still exist: server is declared first in
// Impl and would otherwise be destroyed after them.
FakeUserService::~FakeUserService() { impl_->server->Stop(); }

std::string FakeUserService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUserService::On(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(impl_->mu);
  // A second call for the same method and path replaces the earlier handler.
  impl_->handlers[{method, path}] = std::move(h);
}

void FakeUserService::Reply(const std::string& method, const std::string& path, FakeReply r) {
  On(method, path, [r](const RecordedRequest&) { return r; });
}

void FakeUserService::ReplySequence(const std::string& method, const std::string& path, std::vector<FakeReply> rs) {
  // Shared because serve copies the handler for each request; all copies must advance one counter.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  On(method, path, [rs = std::move(rs), state](const RecordedRequest&) {
    std::lock_guard l(state->first);
    // The last reply repeats once the list runs out: with two replies, calls take indexes 0, 1, 1
    // and so on. The list needs at least one reply.
    size_t i = std::min(state->second, rs.size() - 1);
    ++state->second;
    return rs[i];
  });
}

std::vector<RecordedRequest> FakeUserService::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeUserService::Requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard l(impl_->mu);
  for (const auto& r : impl_->requests) {
    // Compares the path without its query, whatever the method.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeUserService::Count(const std::string& path) const { return Requests(path).size(); }

void FakeUserService::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

std::string FakeUserService::UserJSON(const std::string& username, const std::string& id) {
  nlohmann::ordered_json u = {{"id", id},
                              {"username", username},
                              {"nickname", username + " N"},
                              {"email", username + "@example.com"},
                              {"avatar_url", ""},
                              {"is_active", true},
                              {"created_at", "2024-01-02T03:04:05Z"}};
  return u.dump();
}

std::string FakeUserService::TokenAnswer(const std::string& access, const std::string& refresh, long long expires_in,
                                         const std::string& username, const std::string& id) {
  // The user text is parsed again so that it nests as an object, not as a quoted string.
  nlohmann::ordered_json a = {{"code", 0},
                              {"message", "ok"},
                              {"data",
                               {{"access_token", access},
                                {"refresh_token", refresh},
                                {"expires_in", expires_in},
                                {"user", nlohmann::ordered_json::parse(UserJSON(username, id))}}}};
  return a.dump();
}

int UnusedPort() {
  // Held for the whole program: a session may keep the address after the test that gave it.
  static const HeldPort held(HeldPort::Kind::kNothingListens);
  return held.port();
}

}  // namespace testing_support

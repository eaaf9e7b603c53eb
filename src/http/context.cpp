/*
 * Carries one request through a chain of handlers to a single answer. SetRoute installs the chain,
 * Next walks it by an index kept in the Context, and the handlers read the request and answer
 * through that same Context. The ways of answering all test written_ first, so once one has
 * answered the others do nothing. Finish sends the bare status and headers when nothing has
 * answered, so it belongs after the chain.
 */
#include "http/context.h"

#include "http/text.h"

namespace http {

// ---- HeaderList ----

void HeaderList::Set(std::string_view name, std::string value) {
  // Drops all entries of that name, so the new one lands at the end. `name` must not view an entry
  // of this list: Remove would destroy it before it is copied.
  Remove(name);
  items.emplace_back(std::string(name), std::move(value));
}

void HeaderList::Add(std::string_view name, std::string value) { items.emplace_back(std::string(name), std::move(value)); }

std::optional<std::string> HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : items) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void HeaderList::Remove(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// ---- MultipartForm ----

const MultipartFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::optional<std::string> MultipartForm::Value(std::string_view field) const {
  auto it = values.find(std::string(field));
  // A field present without values counts as absent.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// ---- Context ----

Context::Context(Request req, std::shared_ptr<Responder> responder)
    : req_(std::move(req)), responder_(std::move(responder)) {
  // A body that is already shared is kept; otherwise req_.body is moved from here, and later reads
  // must go through shared_body.
  if (!req_.shared_body) req_.shared_body = std::make_shared<const std::string>(std::move(req_.body));
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view name) const {
  // The query is parsed anew on each call, and the first pair with the name wins.
  for (auto& [k, v] : ParseQuery(req_.raw_query)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::string Context::DefaultQuery(std::string_view name, std::string_view def) const {
  auto v = Query(name);
  return v ? *v : std::string(def);
}

std::optional<std::string> Context::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

HeadFacts FactsOf(const Request& r) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  HeadFacts f;
  f.method = r.method;
  f.path = r.path;
  // Only the first header of each name counts; a repeated one matches no branch.
  for (const auto& [k, v] : r.headers) {
    if (!f.host && EqualFold(k, "Host")) {
      f.host = trim(v);
    } else if (!f.origin && EqualFold(k, "Origin")) {
      f.origin = trim(v);
    } else if (!f.fetch_site && EqualFold(k, "Sec-Fetch-Site")) {
      f.fetch_site = trim(v);
    }
  }
  return f;
}

std::string Context::Host() const { return GetHeader("Host").value_or(""); }

std::string Context::UserAgent() const { return GetHeader("User-Agent").value_or(""); }

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Context::ClientIP() const {
  if (auto xff = GetHeader("X-Forwarded-For")) {
    // Without a comma, substr takes the whole value. An entry that is no IP address falls through
    // to X-Real-Ip, and then to remote_ip.
    std::string_view first = TrimBlanks(std::string_view(*xff).substr(0, xff->find(',')));
    if (IsIPAddress(first)) return std::string(first);
  }
  if (auto real = GetHeader("X-Real-Ip")) {
    std::string_view ip = TrimBlanks(*real);
    if (IsIPAddress(ip)) return std::string(ip);
  }
  return req_.remote_ip;
}

void Context::Next() {
  while (!aborted_) {
    // The handler may call Next itself; the index then already points past the chain.
    const Handler* h = nullptr;
    // The two chains count as one: with 2 handlers in first_ and 3 in then_, index 3 is
    // (*then_)[1] and index 5 ends the loop.
    if (index_ < first_->size()) {
      h = &(*first_)[index_];
    } else if (then_ != nullptr && index_ - first_->size() < then_->size()) {
      h = &(*then_)[index_ - first_->size()];
    } else {
      break;
    }
    // Advanced before the call, so a handler that calls Next runs the rest from within and this
    // loop does not run them again. A handler that just returns does not stop the chain; aborted_
    // does.
    ++index_;
    (*h)(*this);
  }
}

std::optional<std::string> Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (written_) return;
  status_ = status;
  if (!content_type.empty()) headers_.Set("Content-Type", std::string(content_type));
  written_ = true;
  responder_->Send(status, headers_, std::move(body));
}

void Context::JSON(int status, std::string json_text) {
  Data(status, "application/json; charset=utf-8", std::move(json_text));
}

void Context::String(int status, std::string text) { Data(status, "text/plain; charset=utf-8", std::move(text)); }

void Context::Redirect(int status, const std::string& location) {
  // Tested here as well as in Data, so that a late redirect leaves headers_ untouched.
  if (written_) return;
  headers_.Set("Location", location);
  Data(status, "", "");
}

std::shared_ptr<Stream> Context::StartStream(int status) {
  if (written_) return nullptr;
  status_ = status;
  // Marked as answered whatever the responder returns, so Finish sends nothing more.
  written_ = true;
  return responder_->StartStream(status, headers_);
}

namespace {

bool HeaderHasToken(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // For "keep-alive, Upgrade" the second round compares "Upgrade" without its leading blank.
    if (EqualFold(TrimBlanks(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::shared_ptr<WebSocket> Context::UpgradeWebSocket(WebSocketHandlers handlers) {
  if (written_) return nullptr;
  // The checks run in order, and the first that fails gives the message.
  const char* refusal = nullptr;
  if (!HeaderHasToken(GetHeader("Connection"), "upgrade")) {
    refusal = "websocket: no 'upgrade' token in the 'Connection' header";
  } else if (!HeaderHasToken(GetHeader("Upgrade"), "websocket")) {
    refusal = "websocket: no 'websocket' token in the 'Upgrade' header";
  } else if (req_.method != "GET") {
    refusal = "websocket: the upgrade request's method is not GET";
  } else if (!HeaderHasToken(GetHeader("Sec-WebSocket-Version"), "13")) {
    refusal = "websocket: the 'Sec-WebSocket-Version' header does not offer version 13";
  } else if (TrimBlanks(GetHeader("Sec-WebSocket-Key").value_or("")).empty()) {
    refusal = "websocket: the 'Sec-WebSocket-Key' header is missing";
  }
  if (refusal == nullptr) {
    auto ws = responder_->Upgrade(headers_, std::move(handlers));
    if (ws) {
      status_ = 101;
      written_ = true;
      return ws;
    }
    refusal = "websocket: the connection could not be upgraded";
  }
  upgrade_error_ = refusal;
  // A failed upgrade leaves written_ unset, so this 400 still goes out; a caller that gets null
  // has nothing left to answer.
  String(400, upgrade_error_);
  return nullptr;
}

void Context::Finish() {
  if (written_) return;
  written_ = true;
  responder_->Send(status_, headers_, std::string());
}

void Context::SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                       HandlerChain chain) {
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  chain_ = std::move(chain);
  // Points into this object, so it would not follow a copy or move of the Context.
  first_ = &chain_;
  then_ = nullptr;
  index_ = 0;
}

void Context::SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                       const HandlerChain& first, const HandlerChain& then) {
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  chain_.clear();
  // Only pointers are kept: both chains must outlive the last call of Next.
  first_ = &first;
  then_ = &then;
  index_ = 0;
}

}  // namespace http

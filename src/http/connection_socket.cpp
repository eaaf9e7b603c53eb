#include "http/connection_socket.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http {

namespace {

thread_local SocketTable* t_table = nullptr;

// The reason phrase of a status line whose head is held: a byte no reason phrase of ours has, and
// the head's number.
constexpr char kHeldMark = '\x01';

}  // namespace

// ---- SocketTable ----

void SocketTable::Add(const asio::ip::tcp::endpoint& peer, const std::shared_ptr<SocketLink>& link) {
  util::MutexLock lock(mu_);
  links_[peer] = link;
}

void SocketTable::Remove(const asio::ip::tcp::endpoint& peer, const SocketLink* link) {
  util::MutexLock lock(mu_);
  auto it = links_.find(peer);
  if (it == links_.end()) return;
  auto current = it->second.lock();
  if (!current || current.get() == link) links_.erase(it);
}

std::shared_ptr<SocketLink> SocketTable::Find(const asio::ip::tcp::endpoint& peer) {
  util::MutexLock lock(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? nullptr : it->second.lock();
}

void SocketTable::DropReads() {
  std::vector<std::shared_ptr<SocketLink>> links;
  {
    util::MutexLock lock(mu_);
    for (const auto& [peer, weak] : links_) {
      if (auto link = weak.lock()) links.push_back(std::move(link));
    }
  }
  // Outside the lock: a connection that goes with its read leaves the table.
  for (const auto& link : links) {
    std::optional<PendingRead> read = std::move(link->pending_);
    link->pending_.reset();
    link->parked_ = false;
  }
}

void SocketTable::WatchIdle(asio::io_context& io, std::chrono::milliseconds idle_limit,
                            std::chrono::milliseconds body_limit) {
  idle_limit_ = std::max(idle_limit, std::chrono::milliseconds(0));
  body_limit_ = std::max(body_limit, std::chrono::milliseconds(0));
  if (!Watching()) return;
  idle_timer_ = std::make_shared<asio::steady_timer>(io);
  ArmIdleCheck();
}

void SocketTable::ArmIdleCheck() {
  // A few checks per limit (at most one a second): a connection closes within a quarter of the
  // limit after its idle time has run out.
  auto shortest = idle_limit_.count() == 0   ? body_limit_
                  : body_limit_.count() == 0 ? idle_limit_
                                             : std::min(idle_limit_, body_limit_);
  auto every = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  idle_timer_->expires_after(every);
  // The handler owns the timer: a loop torn down with the wait pending destroys both.
  idle_timer_->async_wait([this, timer = idle_timer_](const asio::error_code& ec) {
    if (ec || idle_timer_ != timer) return;
    CloseIdle();
    ArmIdleCheck();
  });
}

void SocketTable::CloseIdle() {
  std::vector<std::shared_ptr<SocketLink>> links;
  {
    util::MutexLock lock(mu_);
    links.reserve(links_.size());
    for (const auto& [peer, weak] : links_) {
      if (auto link = weak.lock()) links.push_back(std::move(link));
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& link : links) link->CloseIfIdle(now, idle_limit_, body_limit_);
}

SocketTable* SocketTable::Current() { return t_table; }
void SocketTable::SetCurrent(SocketTable* table) { t_table = table; }

// ---- SocketLink ----

SocketLink::~SocketLink() {
  if (table != nullptr) table->Remove(peer, this);
}

std::string SocketLink::HoldHead(std::string head) {
  uint64_t id;
  {
    util::MutexLock lock(mu_);
    id = next_head_++;
    heads_.emplace(id, std::move(head));
  }
  held_.fetch_add(1, std::memory_order_release);
  return std::string(1, kHeldMark) + std::to_string(id);
}

std::optional<std::string> SocketLink::TakeHead(std::string_view first) {
  // "HTTP/1.1 204 \x01<id>\r\n..."
  size_t eol = first.find('\r');
  if (eol == std::string_view::npos || !first.starts_with("HTTP/")) return std::nullopt;
  std::string_view line = first.substr(0, eol);
  size_t mark = line.find(kHeldMark);
  if (mark == std::string_view::npos) return std::nullopt;
  uint64_t id = 0;
  auto digits = line.substr(mark + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  util::MutexLock lock(mu_);
  auto it = heads_.find(id);
  if (it == heads_.end()) return std::nullopt;
  std::string head = std::move(it->second);
  heads_.erase(it);
  held_.fetch_sub(1, std::memory_order_release);
  return head;
}

void SocketLink::Rebind(asio::ip::tcp::socket* from, asio::ip::tcp::socket* to) {
  util::MutexLock lock(mu_);
  if (socket_ == from) socket_ = to;
}

void SocketLink::CloseSocket() {
  try {
    asio::post(executor_, [self = shared_from_this()] {
      util::MutexLock lock(self->mu_);
      if (self->socket_ == nullptr) return;
      asio::error_code ignored;
      self->socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_->close(ignored);
    });
  } catch (...) {
  }
}

void SocketLink::LimitFrames(size_t max_message_bytes, std::function<void(int)> on_refused) {
  {
    util::MutexLock lock(mu_);
    offered_frame_limit_ = max_message_bytes;
    offered_on_refused_ = std::move(on_refused);
  }
  frame_limit_offered_.store(true, std::memory_order_release);
}

bool SocketLink::PassFrames(std::string_view bytes) {
  if (frame_limit_offered_.load(std::memory_order_acquire)) {
    frame_limit_offered_.store(false, std::memory_order_relaxed);
    util::MutexLock lock(mu_);
    frame_gate_.emplace(offered_frame_limit_);
    on_frames_refused_ = std::move(offered_on_refused_);
  }
  if (frames_refused_) return false;
  if (!frame_gate_ || frame_gate_->Feed(bytes)) return true;
  frames_refused_ = true;
  out_.clear();
  out_pos_ = 0;
  if (auto refused = std::move(on_frames_refused_)) refused(frame_gate_->CloseCode());
  return false;
}

bool SocketLink::Idle() {
  if (writes_ > 0 || !framer_) return false;
  // A refused request's connection closes after its answer, which may still be on its way.
  return !framer_->PassingThrough() && !framer_->Dropping() && !framer_->RequestsOpen();
}

void SocketLink::CloseIfIdle(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle_limit,
                             std::chrono::milliseconds body_limit) {
  if (!idle_watched_) return;
  if (framer_->ReadingBody()) {
    idle_since_ = now;
    if (body_limit.count() > 0 && now - last_read_ >= body_limit) ShutDown();
    return;
  }
  if (idle_limit.count() == 0 || !Idle()) {
    // Busy now: its idle time counts from the end of what keeps it busy.
    idle_since_ = now;
    return;
  }
  if (now - idle_since_ < idle_limit) return;
  {
    // Bytes of a request already waiting: it has begun to arrive, and is read.
    util::MutexLock lock(mu_);
    asio::error_code ec;
    if (socket_ != nullptr && socket_->available(ec) > 0 && !ec) return;
  }
  ShutDown();
}

void SocketLink::ShutDown() {
  idle_watched_ = false;
  // A read whose bytes came in as the socket shuts drops them: a request read after this would be
  // run with no way left to answer it.
  shut_ = true;
  // Shut down, not closed here: the read waiting for the next request ends as the peer's end of
  // the connection, and RESTinio closes the connection as it does then.
  util::MutexLock lock(mu_);
  if (socket_ == nullptr) return;
  asio::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void SocketLink::Read(PendingRead read) {
  pending_ = std::move(read);
  if (shut_) {
    Complete(asio::error::eof);
    return;
  }
  if (out_pos_ < out_.size()) {
    Complete({});
    return;
  }
  ReadSocket();
}

void SocketLink::ReadSocket() {
  asio::ip::tcp::socket* sock;
  {
    util::MutexLock lock(mu_);
    sock = socket_;
  }
  if (sock == nullptr) {
    Complete(asio::error::operation_aborted);
    return;
  }
  if (in_.empty()) in_.resize(16 * 1024);
  sock->async_read_some(asio::buffer(in_), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
    self->OnSocketRead(ec, n);
  });
}

void SocketLink::OnSocketRead(const asio::error_code& ec, size_t n) {
  if (!pending_) return;
  if (shut_) {
    Complete(ec ? ec : asio::error::eof);
    return;
  }
  if (!ec) last_read_ = std::chrono::steady_clock::now();
  if (frames_refused_ && !ec) {
    ReadSocket();  // the websocket is closing: what the peer sends is dropped
    return;
  }
  if (ec) {
    if (ec == asio::error::eof && framer_->Dropping()) {
      // The answer to the refused request is on its way: RESTinio ends the connection after it.
      parked_ = true;
      return;
    }
    Complete(ec);
    return;
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  framer_->Feed(std::string_view(in_.data(), n), out_);
  if (out_pos_ < out_.size()) {
    Complete({});
  } else {
    ReadSocket();  // nothing for RESTinio yet (a head in part, or dropped bytes)
  }
}

void SocketLink::Complete(const asio::error_code& ec) {
  if (!pending_) return;
  size_t n = 0;
  if (!ec) {
    n = std::min(pending_->buffer.size(), out_.size() - out_pos_);
    if (!PassFrames(std::string_view(out_.data() + out_pos_, n))) {
      // Refused: the read stays held until the socket closes.
      ReadSocket();
      return;
    }
  }
  PendingRead r = std::move(*pending_);
  pending_.reset();
  parked_ = false;
  if (!ec) {
    std::memcpy(r.buffer.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
  }
  asio::post(r.executor, [h = std::move(r.handler), ec, n]() mutable { h(ec, n); });
}

void SocketLink::Stopped() {
  if (parked_) Complete(asio::error::operation_aborted);
}

// ---- ConnectionSocket ----

void ConnectionSocket::close() {
  asio::error_code ec;
  close(ec);
  if (ec) throw asio::system_error(ec);
}

void ConnectionSocket::close(asio::error_code& ec) {
  asio::ip::tcp::socket::close(ec);
  slot_.reset();
  if (link_) link_->Stopped();
}

void ConnectionSocket::cancel(asio::error_code& ec) {
  asio::ip::tcp::socket::cancel(ec);
  if (link_) link_->Stopped();
}

ConnectionSocket::ConnectionSocket(ConnectionSocket&& other) noexcept
    : asio::ip::tcp::socket(std::move(other)), link_(std::move(other.link_)), slot_(std::move(other.slot_)) {
  if (link_) link_->Rebind(&other, this);
}

ConnectionSocket& ConnectionSocket::operator=(ConnectionSocket&& other) noexcept {
  if (this == &other) return *this;
  if (link_) link_->Rebind(this, nullptr);
  asio::ip::tcp::socket::operator=(std::move(other));
  link_ = std::move(other.link_);
  slot_ = std::move(other.slot_);
  if (link_) link_->Rebind(&other, this);
  return *this;
}

ConnectionSocket::~ConnectionSocket() {
  if (link_) link_->Rebind(this, nullptr);
}

const std::shared_ptr<SocketLink>& ConnectionSocket::Link() {
  if (!link_) {
    link_ = std::make_shared<SocketLink>(this, get_executor());
    asio::error_code ec;
    auto peer = remote_endpoint(ec);
    if (SocketTable* table = SocketTable::Current(); table != nullptr && !ec) {
      link_->table = table;
      link_->peer = peer;
      if (table->Rules()) link_->framer_.emplace(*table->Rules());
      link_->idle_watched_ = link_->framer_.has_value() && table->Watching();
      table->Add(peer, link_);
    }
  }
  return link_;
}

}  // namespace http

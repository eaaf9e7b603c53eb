#include "http/listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/log.h"

namespace http {

namespace {

// RESTinio's connections carry a monitor of the acceptor's connection count; with no count kept
// by RESTinio, it refers to a limiter that does nothing.
struct NoAcceptor final : restinio::connection_count_limits::impl::acceptor_callback_iface_t {
  void call_accept_now(std::size_t) noexcept override {}
  void schedule_next_accept_attempt(std::size_t) noexcept override {}
};
NoAcceptor g_no_acceptor;
restinio::connection_count_limits::noop_connection_count_limiter_t g_no_limiter{
    &g_no_acceptor, restinio::connection_count_limits::max_parallel_connections_t{0},
    restinio::connection_count_limits::max_active_accepts_t{1}};

// After a failed accept (a full descriptor table, no memory for a socket), accepting waits this long.
constexpr std::chrono::milliseconds kPause{100};

sockaddr_storage ToStorage(const asio::ip::tcp::endpoint& ep) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ep.data(), std::min<size_t>(ep.size(), sizeof ss));
  return ss;
}

}  // namespace

std::shared_ptr<void> ConnectionCount::Take() {
  size_t n = open_.load(std::memory_order_relaxed);
  do {
    if (n >= cap_) return nullptr;
  } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) {
    self->open_.fetch_sub(1, std::memory_order_relaxed);
  });
}

size_t ConnectionCapFor(uint64_t open_file_limit) {
  if (open_file_limit == RLIM_INFINITY || open_file_limit > std::numeric_limits<uint32_t>::max()) {
    open_file_limit = std::numeric_limits<uint32_t>::max();
  }
  // A tenth of the descriptors, and at least 128, stay for the rest of the server.
  const uint64_t room = std::max<uint64_t>(128, open_file_limit / 10);
  return static_cast<size_t>(open_file_limit > 2 * room ? open_file_limit - room : open_file_limit / 2);
}

Listener::Listener(asio::io_context& io, std::shared_ptr<Factory> factory,
                   std::shared_ptr<ConnectionCount> count)
    : own_user(::geteuid()),
      io_(io),
      factory_(std::move(factory)),
      count_(std::move(count)),
      acceptor_(io),
      socket_(io),
      pause_(io) {}

void Listener::Open(const std::string& address, uint16_t port, bool reuse_port) {
  asio::ip::tcp::endpoint ep{asio::ip::tcp::v4(), port};
  if (!address.empty()) ep.address(asio::ip::make_address(address));
  try {
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address{true});
    if (reuse_port)
      acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>{true});
    acceptor_.bind(ep);
    port_ = acceptor_.local_endpoint().port();
    acceptor_.listen(asio::socket_base::max_connections);
  } catch (...) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    throw;
  }
}

void Listener::Start() { AcceptNext(); }

void Listener::Close() {
  closed_ = true;
  asio::error_code ignored;
  pause_.cancel();
  acceptor_.close(ignored);
}

void Listener::AcceptNext() {
  if (closed_) return;
  try {
    acceptor_.async_accept(static_cast<asio::ip::tcp::socket&>(socket_),
                           [self = shared_from_this()](const asio::error_code& ec) { self->OnAccept(ec); });
  } catch (const std::exception& e) {
    if (!failing_) {
      failing_ = true;
      util::Logf("[HTTP] accept failed: {}; accepting again", e.what());
    }
    AcceptLater();
  }
}

void Listener::AcceptLater() {
  try {
    pause_.expires_after(kPause);
    pause_.async_wait([self = shared_from_this()](const asio::error_code& wait_ec) {
      if (!wait_ec) self->AcceptNext();
    });
  } catch (...) {
    // Not even a timer could be set: the next accept is tried from the loop's queue.
    try {
      asio::post(io_, [self = shared_from_this()] { self->AcceptNext(); });
    } catch (...) {
    }
  }
}

void Listener::OnAccept(const asio::error_code& ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  bool pause = false;
  try {
    pause = TakeAccepted(ec);
    breaking_ = false;
  } catch (const std::exception& e) {
    // The connection is dropped (closed with the socket that held it); accepting goes on.
    if (!breaking_) {
      breaking_ = true;
      util::Logf("[HTTP] connection not started: {}", e.what());
    }
  } catch (...) {
    if (!breaking_) {
      breaking_ = true;
      util::Logf("[HTTP] connection not started");
    }
  }
  if (closed_) return;
  if (pause) {
    AcceptLater();
  } else {
    AcceptNext();
  }
}

bool Listener::TakeAccepted(const asio::error_code& ec) {
  if (ec) {
    if (!failing_) {
      failing_ = true;
      util::Logf("[HTTP] accept failed: {}; accepting again", ec.message());
    }
    // A connection that went before it was taken is no reason to wait; anything else (no
    // descriptor or no memory for the next one, above all) is given a moment, so that a cause
    // that lasts does not keep the thread busy.
    const int e = ec.value();
    const bool this_connection =
        ec.category() == asio::system_category() &&
        (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN);
    return !this_connection;
  }
  failing_ = false;
  ConnectionSocket socket = std::move(socket_);
  socket_ = ConnectionSocket(io_);
  asio::error_code local_ec, peer_ec;
  auto local = socket.local_endpoint(local_ec);
  auto peer = socket.remote_endpoint(peer_ec);
  if (local_ec || peer_ec || !Admit(local, peer)) {
    asio::error_code ignored;
    socket.close(ignored);
    return false;
  }
  auto slot = count_->Take();
  if (!slot) {
    if (!full_) {
      full_ = true;
      util::Logf("[HTTP] connection limit reached ({} open): new connections are closed", count_->Cap());
    }
    asio::error_code ignored;
    socket.close(ignored);
    return false;
  }
  full_ = false;
  socket.HoldSlot(std::move(slot));
  auto conn = factory_->create_new_connection(
      std::move(socket), peer,
      restinio::connection_count_limit_types<Traits>::lifetime_monitor_t{&g_no_limiter});
  conn->init();
  return false;
}

bool Listener::Admit(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
  const sockaddr_storage l = ToStorage(local), p = ToStorage(peer);
  const auto admission = util::AdmitPeer(peer_facts ? peer_facts(l, p) : peer_users_.Find(l, p), own_user);
  if (admission.admitted) {
    refusing_ = false;
    return true;
  }
  // One line per run of refusals: a flood of them must not fill the log.
  if (!refusing_) {
    refusing_ = true;
    util::Logf("[HTTP] connection from {} refused: user {}", peer.address().to_string(), admission.user);
  }
  return false;
}

}  // namespace http

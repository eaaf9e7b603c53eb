// The server on RESTinio's raw request handler. RESTinio parses requests and
// writes answers on its network threads; every request is handed to a worker
// thread of its own, where the engine runs its handlers.
#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/listen_address.h"
#include "http/listener.h"
#include "http/registry.h"
#include "http/responder.h"
#include "http/restinio_glue.h"
#include "http/text.h"
#include "http/worker_pool.h"
#include "util/log.h"

namespace http {

namespace {

// What became of a request's body before the server hands the request on.
enum class BodyState {
  kRead,       // read whole (or there is none)
  kTooLarge,   // over the limit: not read, the route's own answer runs
  kWithheld,   // the head was refused: not read, the engine's middlewares answer
};

}  // namespace

// ---- Server ----

struct Server::Impl {
  Engine& engine;
  ServerOptions options;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::unique_ptr<BodyBudget> budget;  // body bytes held across all connections
  // The engine's head check, asked by the connections of every loop.
  HeadCheck refuses_head = [this](const HeadFacts& facts) { return engine.RefusesHead(facts); };
  // One event loop per network thread, each with a listening socket of its own on the same port
  // (SO_REUSEPORT): the kernel spreads the connections over them, and no two network threads
  // contend for one loop.
  struct Loop {
    // Connection ids are the loop's own, so each loop keeps its own streams and sockets. The
    // registry outlives the loop's connections (they leave their socket table as they go).
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<restinio::null_timer_manager_t> timers;
    std::shared_ptr<Listener> listener;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<uint16_t> port{0};
  std::shared_ptr<ConnectionCount> connections;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool running = false;
  bool stopped = false;

  Impl(Engine& e, ServerOptions o) : engine(e), options(std::move(o)) {}

  void StopLoops() {
    for (auto& l : loops) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops) {
      if (l->thread.joinable()) l->thread.join();
    }
    for (auto& l : loops) {
      l->registry->sockets.StopWatchingIdle();
      l->registry->sockets.DropReads();
    }
    for (auto& l : loops) l->listener.reset();
    loops.clear();
  }

  restinio::request_handling_status_t OnRequest(restinio::request_handle_t req,
                                                const std::shared_ptr<Registry>& registry) {
    // The ticket its connection's framer gave the request: whether it was refused, and the
    // request's share of the body budget, held until the request has been served.
    std::shared_ptr<BodyTicket> ticket;
    if (auto link = registry->sockets.Find(req->remote_endpoint())) ticket = link->NextTicket();
    if (ticket && ticket->refusal != BodyRefusal::kNone) {
      Refuse(std::move(req), registry, ticket->refusal);
      return restinio::request_accepted();
    }
    if (req->body().size() > options.max_body_bytes) {
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      RestinioResponder::SendRaw(registry.get(), req, 413, h, "request body too large", false);
      return restinio::request_accepted();
    }
    if (engine.IsInline(req->header().method().c_str(), req->header().path())) {
      // Answered on this network thread once the connection has taken the request in (an answer
      // written from inside this call loses the pipelined requests read with it), and after the
      // connection's earlier requests.
      const auto id = req->connection_id();
      registry->InTurn(id, [this, req, registry, ticket, id] {
        asio::post(*registry->io, [this, req, registry, ticket, id] {
          TurnEnd end{registry.get(), id};
          Serve(req, registry, BodyState::kRead, ticket);
        });
      });
      return restinio::request_accepted();
    }
    Submit(req, registry, ticket, BodyState::kRead);
    return restinio::request_accepted();
  }

  // Ends a request's turn on its connection when it goes out of scope.
  struct TurnEnd {
    Registry* registry;
    restinio::connection_id_t id;
    ~TurnEnd() {
      if (!registry) return;
      try {
        registry->TurnDone(id);
      } catch (...) {
      }
    }
  };

  // Serves the request on a worker once the connection's earlier requests have been served.
  void Submit(const restinio::request_handle_t& req, const std::shared_ptr<Registry>& registry,
              std::shared_ptr<BodyTicket> ticket, BodyState body) {
    const auto id = req->connection_id();
    registry->InTurn(id, [this, req, registry, ticket, body, id] {
      TurnEnd end{registry.get(), id};
      StartOnWorker(req, registry, ticket, body, end);
    });
  }

  // Gives the request to a worker, which takes over ending its turn; answers 503 when no
  // worker can be started (the turn then ends with `end`).
  void StartOnWorker(const restinio::request_handle_t& req, const std::shared_ptr<Registry>& registry,
                     std::shared_ptr<BodyTicket> ticket, BodyState body, TurnEnd& end) {
    try {
      pool->Submit([this, req, registry, ticket, body, id = end.id] {
        TurnEnd worker_end{registry.get(), id};
        Serve(req, registry, body, ticket);
      });
      end.registry = nullptr;  // the worker ends the turn
    } catch (...) {
      // No thread could be started for it.
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      if (body != BodyState::kRead) h.Set("Connection", "close");
      try {
        RestinioResponder::SendRaw(registry.get(), req, 503, h, "server busy", false);
      } catch (...) {
      }
    }
  }

  // A request whose body was refused from its head (or part way through a chunked body): the
  // connection closes after the answer, its later bytes are not read. A route that answers bodies
  // over the limit itself is served without the body, and so is a request whose head the engine's
  // check refused (its middlewares answer it).
  void Refuse(restinio::request_handle_t req, const std::shared_ptr<Registry>& registry, BodyRefusal why) {
    if (why == BodyRefusal::kHeadRefused) {
      Submit(req, registry, nullptr, BodyState::kWithheld);
      return;
    }
    if (why == BodyRefusal::kTooLarge) {
      auto path = PercentDecode(req->header().path(), false);
      if (path && engine.TakesBodyTooLarge(req->header().method().c_str(), *path)) {
        Submit(req, registry, nullptr, BodyState::kTooLarge);
        return;
      }
    }
    HeaderList h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Connection", "close");
    try {
      if (why == BodyRefusal::kTooLarge) {
        RestinioResponder::SendRaw(registry.get(), req, 413, h, "request body too large", false);
      } else if (why == BodyRefusal::kBadRequest) {
        RestinioResponder::SendRaw(registry.get(), req, 400, h, "bad request", false);
      } else {
        RestinioResponder::SendRaw(registry.get(), req, 503, h, "server busy", false);
      }
    } catch (...) {
    }
  }

  // The ticket stays held until the answer has been written: the connection is busy until then.
  void Serve(const restinio::request_handle_t& req, const std::shared_ptr<Registry>& registry, BodyState body,
             std::shared_ptr<BodyTicket> ticket) {
    const auto& head = req->header();
    Request r;
    r.method = std::string(head.method().c_str());
    r.raw_path = std::string(head.path());
    r.raw_query = std::string(head.query());
    auto decoded = PercentDecode(r.raw_path, false);
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->empty() || decoded->front() != '/') {
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("Connection", "close");
      try {
        RestinioResponder::SendRaw(registry.get(), req, 400, h, "400 Bad Request", false);
      } catch (...) {
      }
      return;
    }
    r.path = std::move(*decoded);
    head.for_each_field(
        [&](const restinio::http_header_field_t& f) { r.headers.emplace_back(f.name(), f.value()); });
    if (body == BodyState::kTooLarge) {
      r.body_too_large = true;
    } else if (body == BodyState::kRead) {
      // The context reads the body where RESTinio keeps it, for as long as it holds the request.
      r.shared_body = std::shared_ptr<const std::string>(req, &req->body());
    }
    try {
      r.remote_ip = req->remote_endpoint().address().to_string();
    } catch (...) {
    }

    if (body == BodyState::kWithheld && !engine.RefusesHead(FactsOf(r))) {
      // The head as the connection read it was refused, but not as the HTTP library read it: a
      // head that two readers take differently is no request to serve, above all without its body.
      HeaderList h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("Connection", "close");
      try {
        RestinioResponder::SendRaw(registry.get(), req, 400, h, "bad request", false);
      } catch (...) {
      }
      return;
    }

    auto responder = std::make_shared<RestinioResponder>(registry, req, r.method == "HEAD");
    if (body != BodyState::kRead) responder->CloseAfter();
    responder->KeepUntilWritten(std::move(ticket));
    try {
      Context ctx(std::move(r), responder);
      engine.ServeHTTP(ctx);
    } catch (const std::exception& e) {
      util::WriteStderr(std::string("[HTTP] request failed: ") + e.what() + "\n");
    } catch (...) {
      util::WriteStderr("[HTTP] request failed\n");
    }
    if (!responder->Answered()) {
      try {
        responder->Send(500, HeaderList{}, std::string());
      } catch (...) {
      }
    }
  }
};

Server::Server(Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() { Stop(); }

namespace {

// Binds a plain socket (without SO_REUSEPORT) to the address and port and closes it again; gives
// the failure's text when the port is taken.
std::string ProbePortFree(const std::string& address, uint16_t port) {
  asio::io_context io;
  asio::error_code ec;
  auto addr = asio::ip::make_address(address.empty() ? "0.0.0.0" : address, ec);
  if (ec) return ec.message();
  asio::ip::tcp::acceptor probe(io);
  asio::ip::tcp::endpoint ep(addr, port);
  probe.open(ep.protocol(), ec);
  if (ec) return ec.message();
  probe.set_option(asio::ip::tcp::acceptor::reuse_address{true}, ec);
  probe.bind(ep, ec);
  if (ec) return ec.message();
  probe.close(ec);
  return "";
}

}  // namespace

util::Status Server::Start() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.state_mu);
    if (d.running || d.stopped) return util::Fail("server already started");
  }
  // Bodies above the cap are refused by the connections' framers before RESTinio reads them; its
  // own limit stays as a backstop for connections the framers no longer follow.
  const uint64_t hard_limit = d.options.max_body_bytes;
  const size_t cap = d.options.max_buffered_body_bytes != 0    ? d.options.max_buffered_body_bytes
                     : d.options.max_body_bytes > SIZE_MAX / 4 ? SIZE_MAX
                                                               : d.options.max_body_bytes * 4;
  // The small bodies' share leaves room for one body of the largest size.
  const size_t small_share =
      std::min(d.options.small_body_share, cap > d.options.max_body_bytes ? cap - d.options.max_body_bytes : 0);
  d.budget = std::make_unique<BodyBudget>(cap, d.options.small_body_bytes, small_share);
  const size_t n = d.options.network_threads == 0 ? 1 : d.options.network_threads;
  std::string failure;
  // A name is listened on at the address it resolves to now.
  std::string address;
  if (auto resolved = ResolveListenAddress(d.options.address)) {
    address = std::move(*resolved);
  } else {
    failure = resolved.error().message;
  }
  if (failure.empty() && n > 1 && d.options.port != 0) {
    // The listening sockets share their port with each other only: a port that another server
    // (another instance of this one included) already listens on is refused as taken.
    failure = ProbePortFree(address, d.options.port);
  }
  size_t max_connections = d.options.max_connections;
  if (max_connections == 0) {
    struct rlimit lim {};
    max_connections = ConnectionCapFor(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024);
  }
  d.connections = std::make_shared<ConnectionCount>(max_connections);
  for (size_t i = 0; i < n && failure.empty(); ++i) {
    auto loop = std::make_unique<Impl::Loop>();
    Impl::Loop* l = loop.get();
    l->registry->io = &l->io;
    l->registry->sockets.SetRules(
        BodyRules{.max_body_bytes = d.options.max_body_bytes,
                  .budget = d.budget.get(),
                  .refuses_head = &d.refuses_head});
    restinio::server_settings_t<Traits> settings;
    settings.max_pipelined_requests(2)
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(hard_limit))
        .connection_state_listener(std::make_shared<ConnectionListener>(l->registry))
        .socket_options_setter([](restinio::socket_options_t& opts) {
          asio::error_code ignored;
          opts.set_option(asio::ip::tcp::no_delay{true}, ignored);
        })
        .request_handler([&d, reg = l->registry](restinio::request_handle_t req) {
          return d.OnRequest(std::move(req), reg);
        });
    try {
      // RESTinio's connections, made by its own factory from the settings; the listening socket is
      // ours (listener.h).
      settings.ensure_valid_connection_state_listener();
      l->timers = settings.timer_factory()->create(l->io);
      auto conn_settings = std::make_shared<restinio::impl::connection_settings_t<Traits>>(
          std::move(settings),
          restinio::impl::create_parser_settings<typename Traits::http_methods_mapper_t>(), l->timers);
      auto factory = std::make_shared<Listener::Factory>(conn_settings, settings.socket_options_setter());
      l->listener = std::make_shared<Listener>(l->io, std::move(factory), d.connections);
      l->listener->peer_facts = d.options.peer_facts;
      // The first socket takes the port asked for (an ephemeral one for 0); the others join it.
      l->listener->Open(address, i == 0 ? d.options.port : d.port.load(), n > 1);
      if (i == 0) d.port = l->listener->Port();
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    l->registry->sockets.WatchIdle(l->io, d.options.idle_timeout, d.options.body_timeout);
    l->work.emplace(asio::make_work_guard(l->io));
    l->thread = std::thread([l] {
      MarkNetworkThread();
      SocketTable::SetCurrent(&l->registry->sockets);
      while (true) {
        try {
          l->io.run();
          break;
        } catch (...) {
        }
      }
    });
    d.loops.push_back(std::move(loop));
    // Start returns once every listener accepts.
    std::promise<void> accepting;
    auto started = accepting.get_future();
    asio::post(l->io, [listener = l->listener, &accepting] {
      listener->Start();
      accepting.set_value();
    });
    started.wait();
  }
  if (!failure.empty()) {
    d.StopLoops();
    std::lock_guard lock(d.state_mu);
    d.stopped = true;
    return util::Fail(fmt::format("listen tcp {}:{}: {}", d.options.address, d.options.port, failure));
  }
  std::lock_guard lock(d.state_mu);
  d.running = true;
  return {};
}

void Server::Wait() {
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait(lock, [&] { return impl_->stopped; });
}

void Server::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.state_mu);
    if (!d.running) return;
    d.running = false;
  }
  // No new connections; open streams and websockets end; running handlers finish.
  for (auto& l : d.loops) {
    std::promise<void> closed;
    auto closed_f = closed.get_future();
    asio::post(l->io, [&closed, listener = l->listener] {
      listener->Close();
      closed.set_value();
    });
    closed_f.wait();
  }
  for (auto& l : d.loops) l->registry->CloseAll();
  d.pool->Stop();
  d.StopLoops();
  {
    std::lock_guard lock(d.state_mu);
    d.stopped = true;
  }
  d.state_cv.notify_all();
}

uint16_t Server::Port() const { return impl_->port; }

size_t Server::BufferedBodyBytes() const { return impl_->budget ? impl_->budget->Used() : 0; }

}  // namespace http

// The server underneath the router: workers per request, body limits,
// chunked streams, websockets and uploads over real connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "fixture.h"
#include "support/ws_client.h"

namespace {

using http_test::Eventually;
using http_test::Gate;
using http_test::ServerTest;
using testing::HasSubstr;

TEST_F(ServerTest, SlowHandlersDoNotHoldUpOtherRequests) {
  // The handlers below capture this test's locals by reference, so they must have finished with
  // them before the body returns. Collecting every slow answer at the end is what ensures that.
  Gate release;
  std::atomic<int> waiting{0};
  engine_.GET("/slow", [&](http::Context& c) {
    // Counted before the wait, so a count of 8 means eight handlers have been entered, not merely
    // that eight connections were accepted.
    ++waiting;
    release.Wait();
    c.String(200, "slow");
  });
  engine_.GET("/fast", [](http::Context& c) { c.String(200, "fast"); });
  // more slow requests than network threads and than the workers kept idle
  StartServer(http::ServerOptions{.network_threads = 2});
  // With two network threads, handlers run on those threads could raise the count only to 2, and
  // the wait for 8 would fail.
  const int kSlow = 8;
  std::vector<std::future<testing_support::HttpResponse>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // std::launch::async gives each request its own thread. A deferred task would send nothing
    // until get(), and the count would stay at 0.
    slow.push_back(std::async(std::launch::async, [this] { return client().Get("/slow"); }));
  }
  ASSERT_TRUE(Eventually([&] { return waiting == kSlow; }));
  auto fast = client().Get("/fast");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "fast");
  // The gate is still shut, so the fast answer did not depend on the slow handlers being released.
  EXPECT_FALSE(release.IsOpen());
  // Must come before the get() calls, which block on answers the handlers give only after their
  // wait.
  release.Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST_F(ServerTest, InlineRoutesRunOnTheNetworkThreadOnlyForTheirExactPath) {
  // Atomics because the handlers write them on server threads and the test reads them on its own.
  // A default id names no thread, and the body checks below prove that each handler ran before its
  // id is compared.
  std::atomic<std::thread::id> seen_inline{}, seen_other{};
  engine_.GET("/probe", [&](http::Context& c) {
    seen_inline = std::this_thread::get_id();
    c.String(200, "probe");
  });
  engine_.GET("/other", [&](http::Context& c) {
    seen_other = std::this_thread::get_id();
    c.String(200, "other");
  });
  engine_.ServeInline("GET", "/probe");
  struct Case {
    const char* method;
    const char* path;
    bool inline_route;
  };
  // Each false case departs from the marked route in one way: another method, a trailing slash, a
  // shortened path, or a registered route that was not marked. IsInline must also answer false for
  // pairs that have no route at all.
  for (const Case& k : {Case{"GET", "/probe", true}, Case{"POST", "/probe", false},
                        Case{"GET", "/probe/", false}, Case{"GET", "/prob", false}, Case{"GET", "/other", false}}) {
    EXPECT_EQ(engine_.IsInline(k.method, k.path), k.inline_route) << k.method << " " << k.path;
  }
  // With one network thread, every inline request runs on that same thread; the others on workers.
  StartServer(http::ServerOptions{.network_threads = 1});
  // The query string must not take part in the inline match: this request and the bare "/probe"
  // below have to report the same thread.
  ASSERT_EQ(client().Get("/probe?x=1").body, "probe");
  std::thread::id first = seen_inline;
  ASSERT_EQ(client().Get("/probe").body, "probe");
  EXPECT_EQ(seen_inline.load(), first);
  ASSERT_EQ(client().Get("/other").body, "other");
  // There is only one network thread, so a different id means the handler ran elsewhere.
  EXPECT_NE(seen_other.load(), first);
}

TEST_F(ServerTest, InlineRouteAnswersWhileWorkersAreBusy) {
  Gate release;
  std::atomic<int> waiting{0};
  engine_.GET("/slow", [&](http::Context& c) {
    ++waiting;
    release.Wait();
    c.String(200, "slow");
  });
  engine_.GET("/health", [](http::Context& c) { c.String(200, "ok"); });
  engine_.ServeInline("GET", "/health");
  StartServer(http::ServerOptions{.network_threads = 2});
  std::vector<std::future<testing_support::HttpResponse>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return client().Get("/slow"); }));
  }
  // All four handlers must be inside their wait before "/health" is asked, otherwise its answer
  // would say nothing about busy workers.
  ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
  EXPECT_EQ(client().Get("/health").body, "ok");
  release.Open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST_F(ServerTest, BodiesAboveTheCapAreRefused) {
  // Holds the body size the handler saw. It is set back to 0 before the oversized requests, whose
  // bodies are not empty, so a 0 afterwards means the handler never ran.
  std::atomic<size_t> seen{0};
  engine_.POST("/upload", [&](http::Context& c) {
    seen = c.Body().size();
    c.String(200, "took " + std::to_string(c.Body().size()));
  });
  engine_.GET("/ping", [](http::Context& c) { c.String(200, "pong"); });
  StartServer(http::ServerOptions{.max_body_bytes = 1000});

  // The cap is inclusive: 1000 bytes pass, and 1001 bytes are answered with 413.
  auto at_cap = client().Post("/upload", std::string(1000, 'a'));
  EXPECT_EQ(at_cap.status, 200);
  EXPECT_EQ(at_cap.body, "took 1000");

  seen = 0;
  auto over = client().Post("/upload", std::string(1001, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(seen, 0u);

  // far above the cap the connection is dropped before the body is read whole
  auto huge = client().Post("/upload", std::string(50000, 'a'));
  // Only "not 200" is required, because a client still sending when the connection drops may not
  // get to read a status.
  EXPECT_NE(huge.status, 200);
  EXPECT_EQ(seen, 0u);

  // A new request must still be served after the two refusals.
  EXPECT_EQ(client().Get("/ping").body, "pong");
}

TEST_F(ServerTest, StartFailsWhenThePortIsTaken) {
  engine_.GET("/x", [](http::Context& c) { c.String(200, "x"); });
  StartServer();
  // Shares the engine with the running server and asks for the port that server already holds.
  // Start reports the failure through its return value, and the first server must go on answering.
  http::Server second(engine_, http::ServerOptions{.address = "127.0.0.1", .port = Port()});
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr(std::to_string(Port())));
  EXPECT_EQ(client().Get("/x").body, "x");
}

TEST_F(ServerTest, StopReturnsWhileAStreamIsOpen) {
  // Receives the result of the handler's last write: false when a write failed, true when the loop
  // ran out with writes still succeeding.
  std::promise<bool> write_result;
  Gate started;
  engine_.GET("/events", [&](http::Context& c) {
    auto s = c.StartStream();
    s->Write("data: 1\n\n");
    // Opened after the first write, so Stop meets a stream that is already running.
    started.Open();
    // a producer that only stops when its writes fail (or after two minutes at the least)
    bool ok = true;
    for (int i = 0; i < 24000 && ok; ++i) {
      ok = s->Write("data: more\n\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    write_result.set_value(ok);
  });
  StartServer();
  auto reader = std::async(std::launch::async, [this] {
    // Returning true keeps the client reading, so it is the server's stop that ends the stream and
    // not the client leaving.
    return client().Stream("GET", "/events", "", {}, [](std::string_view) { return true; });
  });
  ASSERT_TRUE(started.Wait());
  server_->Stop();
  auto f = write_result.get_future();
  // The loop alone lasts at least 24000 x 5 ms = 120 s, so a result within 60 s can only come from
  // a failed write.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // Destroyed only after the handler has reported. The client's future is collected last, when no
  // server is left to keep its stream open.
  server_.reset();
  reader.get();
}

// Counts the descriptors of the whole process, through Linux's /proc. The iterator's own
// descriptor is included in every call, so it cancels out when two counts are compared.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends `request` on a new connection and reads until `until` has arrived; the connection is
// left open (its descriptor is returned, -1 when it failed).
int SendAndRead(uint16_t port, const std::string& request, const std::string& until, std::string* got) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as failure too. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return instead of a SIGPIPE that would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  timeval wait{.tv_sec = 10, .tv_usec = 0};  // a read that gets nothing ends the wait
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  // The whole of `got` is searched after each read, so a marker split across two reads is still
  // found. The loop also ends on a close, an error or the ten second timeout, and the descriptor
  // is returned all the same: callers must check for the marker themselves. Text is appended, so
  // `got` should start empty.
  while (got->find(until) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got->append(buf, static_cast<size_t>(r));
  }
  return fd;
}

// A stopped server lets go of every connection, those that wait for their peer included: none of
// their sockets stays open.
TEST_F(ServerTest, StopLetsGoOfConnectionsThatWaitForTheirPeer) {
  engine_.GET("/x", [](http::Context& c) { c.String(200, "x"); });
  engine_.GET("/ws", [](http::Context& c) { c.UpgradeWebSocket(http::WebSocketHandlers{}); });
  struct Case {
    const char* name;
    std::string request;
    std::string answered;  // the end of the answer
  };
  // Each marker is the last thing the server sends before it waits. The plain answer ends with its
  // body "x" after the blank line, while the upgrade answer has no body and ends at the blank
  // line.
  const Case cases[] = {
      {"waits for its next request", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nx"},
      {"an open websocket",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken before the server exists, so its listening socket and whatever else it opens must be
    // gone at the end as well.
    const size_t before = OpenFiles();
    StartServer();
    std::string got;
    int fd = SendAndRead(Port(), tc.request, tc.answered, &got);
    ASSERT_GE(fd, 0);
    EXPECT_NE(got.find(tc.answered), std::string::npos) << got;
    // The server goes while the client's end is still open, so it cannot rely on the peer leaving
    // first. The client's descriptor is closed next, so that it does not add one to the final
    // count.
    server_.reset();
    ::close(fd);
    EXPECT_EQ(OpenFiles(), before);
  }
}

// ---- streams ----

TEST_F(ServerTest, StreamPiecesArriveAsTheyAreWritten) {
  Gate first_read;
  std::atomic<bool> handler_done{false};
  engine_.GET("/events", [&](http::Context& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    c.SetHeader("Cache-Control", "no-cache");
    c.SetHeader("Connection", "keep-alive");
    auto s = c.StartStream();
    // A failed ASSERT here leaves only the handler; the test body carries on.
    ASSERT_NE(s, nullptr);
    // Starting the stream already counts as having written the response, before any piece is sent.
    EXPECT_TRUE(c.Written());
    EXPECT_TRUE(s->Write("data: {\"n\":1}\n\n"));
    // the next piece waits until the client has seen the first one
    EXPECT_TRUE(first_read.Wait());
    EXPECT_TRUE(s->Write("data: {\"n\":2}\n\n"));
    EXPECT_TRUE(s->Write("data: {\"n\":3}\n\n"));
    // After End the stream refuses further writes and reports itself closed. The late piece must
    // also be absent from the body the client compares.
    s->End();
    EXPECT_FALSE(s->Write("data: late\n\n"));
    EXPECT_TRUE(s->Closed());
    handler_done = true;
  });
  StartServer();

  std::vector<std::string> events;
  auto r = client().ReadEvents("GET", "/events", "", {}, [&](const std::string& data) {
    events.push_back(data);
    if (events.size() == 1) {
      // The handler cannot be done yet: it waits for the gate opened on the next line. A server
      // that held pieces back until the end would never bring the client here in time to open it.
      EXPECT_FALSE(handler_done);
      first_read.Open();
    }
    return true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_THAT(events, testing::ElementsAre("{\"n\":1}", "{\"n\":2}", "{\"n\":3}"));
  // The body keeps the raw event text with the chunk framing removed, while the callback got only
  // what follows "data: ".
  EXPECT_EQ(r.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n");
  // The client has its answer once the stream ends; the handler still runs its last lines, which
  // use this test's locals.
  EXPECT_TRUE(Eventually([&] { return handler_done.load(); }));
}

TEST_F(ServerTest, StreamWrittenFromAnotherThreadAfterTheHandlerReturned) {
  // Assigned on a server thread inside the handler. The test touches it only after
  // handler_returned has opened, by which time the assignment is complete.
  std::thread producer;
  Gate handler_returned;
  engine_.POST("/bg", [&](http::Context& c) {
    auto s = c.StartStream(201);
    // Opens the gate from its destructor, so the signal comes as the handler's scope is left,
    // after the producer has been assigned.
    struct Opener {
      Gate& g;
      ~Opener() { g.Open(); }
    } opener{handler_returned};
    // Captures the stream pointer by copy, since the handler's own variable is gone while the
    // producer is still writing.
    producer = std::thread([s] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s->Write("piece" + std::to_string(i) + ";");
      }
      s->End();
    });
  });
  StartServer();
  auto r = client().Post("/bg", "{}");
  ASSERT_TRUE(handler_returned.Wait());
  // If the handler never ran, the thread object is empty, and joining it would throw.
  if (producer.joinable()) producer.join();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "piece0;piece1;piece2;");
}

TEST_F(ServerTest, StreamWritesFailOnceThePeerHasGone) {
  std::promise<int> writes_until_failure;
  engine_.GET("/events", [&](http::Context& c) {
    auto s = c.StartStream();
    int n = 0;
    // Some writes may still succeed after the peer has left, so the test asks only that one fails
    // before the limit. A count of exactly 5000 would mean that none did.
    while (n < 5000 && s->Write("data: tick\n\n")) {
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writes_until_failure.set_value(n);
  });
  StartServer();
  int seen = 0;
  // Returns true for the first two events and false for the third, which makes the client stop
  // reading and leave.
  client().ReadEvents("GET", "/events", "", {}, [&](const std::string&) { return ++seen < 3; });
  auto f = writes_until_failure.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(f.get(), 5000);  // the producer learned that nobody listens
}

TEST_F(ServerTest, StreamNoticesThePeerLeavingWithoutAWrite) {
  std::promise<bool> noticed;
  engine_.GET("/quiet", [&](http::Context& c) {
    auto s = c.StartStream();
    // The only write in this handler. Closed() must therefore turn true because the server watches
    // the connection, not because a write failed.
    s->Write("data: hello\n\n");
    // a producer that is still thinking asks whether anybody listens
    noticed.set_value(Eventually([&] { return s->Closed(); }, std::chrono::seconds(5)));
  });
  StartServer();
  client().ReadEvents("GET", "/quiet", "", {}, [](const std::string&) { return false; });
  auto f = noticed.get_future();
  // Longer than the handler's own five seconds of polling, so an unnoticed departure shows up as
  // false rather than as a missing result.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A peer that leaves while its handler is still busy, before the stream has begun: the stream
// begun after the server has seen the connection end knows at once that nobody listens.
TEST_F(ServerTest, StreamBegunAfterThePeerLeftKnowsItHasGone) {
  Gate peer_left;
  std::promise<bool> noticed;
  engine_.GET("/late", [&](http::Context& c) {
    ASSERT_TRUE(peer_left.Wait());
    auto s = c.StartStream();
    ASSERT_NE(s, nullptr);
    noticed.set_value(Eventually([&] { return s->Closed(); }, std::chrono::seconds(5)));
  });
  StartServer();
  // A raw socket, because the test needs to shut down only its sending side and then watch the
  // server close the other.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The peer ends its side; the server closes the connection in answer (the read below ends),
  // and only then does the handler begin its stream.
  ::shutdown(fd, SHUT_WR);
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[256];
  // Zero means the server closed in an orderly way without sending a byte; a timeout would give
  // -1. Only after this may the gate open, or the stream could begin before the server has seen
  // the peer leave.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  peer_left.Open();
  auto f = noticed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// ---- websockets ----

class WebSocketTest : public ServerTest {
 protected:
  // Shared by the server's callbacks and the test thread, with `mu` guarding the other fields. The
  // lists and the close count add up over all connections of a test, while `ws` holds the latest
  // upgraded one.
  struct Events {
    std::mutex mu;
    std::vector<std::string> texts;
    std::vector<std::string> pongs;
    int closes = 0;
    std::shared_ptr<http::WebSocket> ws;
  };

  void SetUp() override {
    // Sets a header ahead of the route so that tests can check it is kept on a refused upgrade.
    // Next() passes control on to the route handler.
    engine_.Use([](http::Context& c) {
      c.SetHeader("X-Request-ID", "rid-ws");
      c.Next();
    });
    engine_.GET("/ws", [this](http::Context& c) {
      // The callbacks hold this shared pointer instead of `this`, so one that runs late still
      // finds a live mutex and live lists.
      auto ev = events_;
      http::WebSocketHandlers h;
      h.max_message_bytes = 512;
      h.on_text = [ev](std::string_view text) {
        // The socket is copied under the lock and used after it is released, so that the send does
        // not hold up anyone who needs the mutex.
        std::shared_ptr<http::WebSocket> ws;
        {
          std::lock_guard lock(ev->mu);
          ev->texts.emplace_back(text);
          ws = ev->ws;
        }
        // Null when a message arrives before the route handler has stored the socket; the text is
        // then recorded but not echoed.
        if (ws) ws->SendText("echo:" + std::string(text));
      };
      h.on_pong = [ev](std::string_view p) {
        std::lock_guard lock(ev->mu);
        ev->pongs.emplace_back(p);
      };
      h.on_close = [ev] {
        std::lock_guard lock(ev->mu);
        ++ev->closes;
      };
      auto ws = c.UpgradeWebSocket(std::move(h));
      // A null result means the upgrade was refused and already answered, so nothing more is
      // written here.
      if (!ws) return;
      {
        std::lock_guard lock(ev->mu);
        ev->ws = ws;
      }
      // Sent after the socket is stored, so a client that has read the greeting can rely on
      // ServerSide() being set and on its messages being echoed. Without a novel_id the text is
      // just "hello ".
      ws->SendText("hello " + c.Query("novel_id").value_or(""));
    });
    StartServer();
  }

  int Closes() {
    std::lock_guard lock(events_->mu);
    return events_->closes;
  }
  // Returns a copy, so the socket stays usable after the lock is released. It is null until a
  // first upgrade has succeeded.
  std::shared_ptr<http::WebSocket> ServerSide() {
    std::lock_guard lock(events_->mu);
    return events_->ws;
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(WebSocketTest, EchoAndClientClose) {
  testing_support::WsClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", Port(), "/ws?novel_id=n1")) << ws.Error();
  EXPECT_EQ(ws.Read(), "hello n1");
  ASSERT_TRUE(ws.Send("one"));
  ASSERT_TRUE(ws.Send(std::string(512, 'x')));  // exactly the limit is fine
  // Both messages were sent before either reply is read, so this also checks that the echoes keep
  // their order.
  EXPECT_EQ(ws.Read(), "echo:one");
  EXPECT_EQ(ws.Read(), "echo:" + std::string(512, 'x'));
  EXPECT_EQ(Closes(), 0);
  ws.Close();
  // on_close runs on a server thread, so the count is polled rather than read once.
  EXPECT_TRUE(Eventually([&] { return Closes() == 1; }));
  // The held pointer outlives the connection, and sending through it then returns false.
  EXPECT_FALSE(ServerSide()->SendText("after close"));
}

TEST_F(WebSocketTest, MessageOverTheLimitClosesTheConnection) {
  testing_support::WsClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", Port(), "/ws")) << ws.Error();
  EXPECT_EQ(ws.Read(), "hello ");
  // One byte over the 512 limit. The server must close with 1009, the standard code for a message
  // that is too big, and must not hand the text to on_text.
  ASSERT_TRUE(ws.Send(std::string(513, 'x')));
  EXPECT_TRUE(ws.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(ws.CloseCode(), 1009);
  EXPECT_TRUE(Eventually([&] { return Closes() == 1; }));
  // Taken only after the polling above, which locks the same mutex through Closes(); holding it
  // earlier would deadlock.
  std::lock_guard lock(events_->mu);
  EXPECT_TRUE(events_->texts.empty());
}

TEST_F(WebSocketTest, PingsAreAnsweredBothWays) {
  testing_support::WsClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", Port(), "/ws")) << ws.Error();
  EXPECT_EQ(ws.Read(), "hello ");
  // the client's ping is answered by the server
  ASSERT_TRUE(ws.Ping("p1"));
  EXPECT_TRUE(ws.WaitPong(std::chrono::seconds(5)));
  // the server's ping is answered by the client, and the pong reaches the handler
  ASSERT_TRUE(ServerSide()->SendPing("srv"));
  ws.Read(std::chrono::milliseconds(300));  // lets the client answer
  // The lock is taken afresh for each poll and dropped between polls, so that on_pong can get in
  // to record its payload.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(events_->mu);
    return events_->pongs.size() == 1 && events_->pongs[0] == "srv";
  }));
}

TEST_F(WebSocketTest, AClientThatPingsFastAndReadsItsPongsHoldsOneDeadlineTimer) {
  testing_support::WsClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", Port(), "/ws")) << ws.Error();
  EXPECT_EQ(ws.Read(), "hello ");
  // Every pong is written at once and read; each would have kept a timer of its own for ten
  // seconds.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(ws.Ping("p"));
    ASSERT_TRUE(ws.WaitPong(std::chrono::seconds(5))) << i;
  }
  // Pings and pongs strictly alternate, so one timer is enough at any moment. None at all is fine
  // too, but one per pong could leave hundreds alive here.
  EXPECT_LE(http::PongDeadlinesAlive(), 1u);
  // The connection is still served.
  ASSERT_TRUE(ws.Send("still"));
  EXPECT_EQ(ws.Read(), "echo:still");
}

TEST_F(WebSocketTest, ServerCloseAndDroppedClient) {
  testing_support::WsClient ws;
  ASSERT_TRUE(ws.Connect("127.0.0.1", Port(), "/ws")) << ws.Error();
  EXPECT_EQ(ws.Read(), "hello ");
  EXPECT_TRUE(ServerSide()->SendTextWait("waited", std::chrono::seconds(5)));
  EXPECT_EQ(ws.Read(), "waited");
  ServerSide()->Close(1000, "bye");
  EXPECT_TRUE(ws.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(ws.CloseCode(), 1000);
  // Read without polling: on_close must already have run by the time the client sees the
  // connection closed.
  EXPECT_EQ(Closes(), 1);
  ServerSide()->Close();  // a second close does nothing
  EXPECT_EQ(Closes(), 1);

  // a client that goes away without a close frame is noticed too
  events_->ws.reset();
  testing_support::WsClient other;
  ASSERT_TRUE(other.Connect("127.0.0.1", Port(), "/ws")) << other.Error();
  EXPECT_EQ(other.Read(), "hello ");
  other.Drop();
  // The count carries over from the first connection, so the dropped client brings it from 1 to 2.
  EXPECT_TRUE(Eventually([&] { return Closes() == 2; }));
}

TEST_F(WebSocketTest, PlainRequestToTheRouteIsRefused) {
  // The refusal comes from UpgradeWebSocket itself, as the route handler writes nothing when it
  // gets null. The header set by the middleware must survive on that answer.
  auto r = client().Get("/ws");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("websocket"));
  EXPECT_EQ(r.Header("X-Request-ID"), "rid-ws");
}

TEST_F(ServerTest, RefusedUpgradeReportsItsStatus) {
  engine_.GET("/ws", [](http::Context& c) {
    // The origin is checked before the upgrade, while an ordinary response can still be sent. The
    // client then sees a failed connect with status 403 instead of a handshake.
    if (c.GetHeader("Origin") != "http://good") {
      c.String(403, "origin refused");
      return;
    }
    c.UpgradeWebSocket({});
  });
  StartServer();
  testing_support::WsClient ws;
  EXPECT_FALSE(ws.Connect("127.0.0.1", Port(), "/ws", {.origin = "http://evil"}));
  EXPECT_EQ(ws.RefusedStatus(), 403);
  testing_support::WsClient ok;
  EXPECT_TRUE(ok.Connect("127.0.0.1", Port(), "/ws", {.origin = "http://good"})) << ok.Error();
}

// ---- uploads ----

TEST_F(ServerTest, MultipartUploadOverTheWire) {
  engine_.POST("/import", [](http::Context& c) {
    // The argument 1 << 20 is 1048576. A body that is not multipart gives an error here, which the
    // handler turns into a 400.
    auto form = c.Multipart(1 << 20);
    if (!form) {
      c.String(400, form.error().message);
      return;
    }
    const http::MultipartFile* f = form->File("file");
    c.String(200, form->Value("split_mode").value_or("<none>") + "|" + (f ? f->filename + "|" + std::string(f->data) : "<no file>"));
  });
  StartServer();
  // Meant to upset a careless parser: text outside ASCII, both kinds of line ending, and a line
  // that starts with dashes like a delimiter. The NUL is appended separately because building a
  // string from a literal stops at the first NUL.
  std::string data = "第一章 开始\r\n正文\n--boundary-like text\n";
  data.push_back('\0');
  auto r = client().PostMultipart("/import", {{"split_mode", "chapter"}},
                                  {{.field = "file", .filename = "书.txt", .content_type = "text/plain", .data = data}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "chapter|书.txt|" + data);

  auto none = client().PostMultipart("/import", {{"split_mode", ""}}, {});
  EXPECT_EQ(none.body, "|<no file>");

  auto plain = client().Post("/import", "{}");
  EXPECT_EQ(plain.status, 400);
}

}  // namespace

// The native fetch against a local server: streamed endless bodies read
// incrementally and cancelled, the three redirect modes, error statuses,
// refused connections, the scope, and no proxy for the loopback.
#include "plugins/http_engine.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/wait.hpp"
#include "base/utf8.hpp"
#include "plugins/http_plugin.hpp"

namespace halvi::plugins {
namespace {

using namespace std::chrono_literals;
// An upper bound for things that should happen quickly; it is reached only when something hangs.
constexpr auto LIMIT = 10s;

// Throws on a timeout instead of blocking, so a lost callback fails the one test and not the whole
// run.
template <class T>
T wait(std::future<T>& f) {
  if (f.wait_for(LIMIT) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Gives each test its own engine and a real server on the loopback, whose routes report back what
// they received or stream bodies that the test can predict.
struct Server : ::testing::Test {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Written on a server thread and polled by the test, hence atomic.
  std::atomic<bool> stream_closed{false};
  // How many events /trickle may have sent in total; raising it by one lets out one more.
  std::atomic<int> let_out{0};
  // Optional so that TearDown can destroy the engine before the server stops.
  std::optional<HttpEngine> engine_slot{std::in_place};
  // Refers into the slot above, so it must not be used once the slot has been reset.
  HttpEngine& engine = *engine_slot;

  void SetUp() override {
    server.Get("/hello",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Custom", req.get_header_value("X-Custom"));
      // The word "none" tells a missing length from a length of 0, which the empty-body test
      // depends on.
      res.set_header("X-Length", req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "none");
      res.set_content(req.body, "application/octet-stream");
    };
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Patch("/echo", echo);
    // The location is relative, so following it also exercises resolving it against the request's
    // URL.
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    // An event stream that never ends by itself.
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      // Shared because the provider is kept as a copyable function object; the running number lets
      // a test notice a lost or repeated event.
      auto n = std::make_shared<int>(0);
      // The last argument is called when the server lets go of the stream, which is how a test
      // learns that the client's connection closed.
      res.set_chunked_content_provider(
          "text/event-stream",
          [n](size_t, httplib::DataSink& sink) {
            std::string event = "data: " + std::to_string((*n)++) + "\n\n";
            return sink.write(event.data(), event.size());
          },
          [this](bool) { stream_closed = true; });
    });
    // An event stream that lets out one event each time the test says.
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/event-stream", [this, n](size_t, httplib::DataSink& sink) {
        // Without a deadline and the check that the client is still there, a failed test would
        // leave this server thread waiting and hold up the shutdown.
        auto until = std::chrono::steady_clock::now() + LIMIT;
        // With nothing sent yet, the first event goes once let_out reaches 1.
        while (let_out <= *n) {
          if (!sink.is_writable() || std::chrono::steady_clock::now() > until) return false;
          std::this_thread::sleep_for(1ms);
        }
        std::string event = "data: " + std::to_string((*n)++) + "\n\n";
        return sink.write(event.data(), event.size());
      });
    });
    // `count` pieces of `size` bytes, then the end, or with `break` a broken connection.
    server.Get("/pieces", [](const httplib::Request& req, httplib::Response& res) {
      int count = std::stoi(req.get_param_value("count"));
      std::size_t size = std::stoul(req.get_param_value("size"));
      bool breaks = req.has_param("break");
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/event-stream", [=](size_t, httplib::DataSink& sink) {
        if (*sent == count) {
          if (breaks) return false;  // the connection goes without the body's last chunk
          // Writes the closing chunk, so the client sees a complete body; the branch above leaves
          // it out.
          sink.done();
          return true;
        }
        // Apart, so that each arrives on its own.
        if (*sent % 10 == 0) std::this_thread::sleep_for(1ms);
        // The letter depends only on the piece's number, starting over at 'a' after 26, so the
        // test can rebuild the exact body and compare it.
        std::string piece(size, static_cast<char>('a' + (*sent)++ % 26));
        return sink.write(piece.data(), piece.size());
      });
    });
    server.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      // Four times 256 KiB is exactly the 1 MiB buffer limit. The limit is tested before bytes are
      // added, so the whole body fits without a pause and the transfer can finish unread.
      res.set_content(std::string(4 * HttpEngine::STREAM_CHUNK_LIMIT, 'x'), "application/octet-stream");
    });
    // Answers with a header of any bytes, taken from the query.
    server.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // The server decodes the query value, so percent-escaped bytes come back as raw header
      // bytes.
      res.set_header("Content-Disposition", req.get_param_value("v"));
      res.set_content("ok", "text/plain");
    });
    // Redirects with the status of the path, to /seen.
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      // The status comes from the path's digits, and "to" can send the client elsewhere, to
      // another origin for instance.
      res.set_redirect(req.has_param("to") ? req.get_param_value("to") : "/seen", std::stoi(req.matches[1]));
    };
    server.Get(R"(/status/(\d+))", redirect);
    server.Post(R"(/status/(\d+))", redirect);
    server.Put(R"(/status/(\d+))", redirect);
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // Tells what arrived.
    auto seen = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      // A dash stands for a header that did not arrive, which an empty string could not show.
      res.set_header("X-Content-Type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-");
      res.set_header("X-Authorization", req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
      res.set_content(req.body, "text/plain");
    };
    server.Get("/seen", seen);
    server.Post("/seen", seen);
    server.Put("/seen", seen);
    // The system picks a free port, so tests running side by side do not collide. Binding before
    // the thread starts means the port is known to url() right away.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop has started would leave it running forever.
    auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  void TearDown() override {
    engine_slot.reset();  // its cached connections would hold the server's stop
    server.stop();
    thread.join();
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Turns the callback into a blocking call: the engine thread fulfils the promise while the test
  // thread waits.
  Result<ResponseHead> send(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::promise<Result<ResponseHead>> p;
    auto f = p.get_future();
    engine.send(t, [&p](Result<ResponseHead> h) { p.set_value(std::move(h)); });
    return wait(f);
  }
  // A successful result holds a chunk, or nothing at the end of the body; a failed one holds the
  // error that cut the body short.
  Result<std::optional<std::string>> read(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::promise<Result<std::optional<std::string>>> p;
    auto f = p.get_future();
    engine.read(t, [&p](Result<std::optional<std::string>> c) { p.set_value(std::move(c)); });
    return wait(f);
  }
  // Reads to the end and joins the chunks; an error drops what was collected and is returned
  // instead.
  Result<std::string> body(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::string all;
    for (;;) {
      auto chunk = read(t);
      if (!chunk) return fail(chunk.error());
      if (!*chunk) return all;
      all += **chunk;
    }
  }
  // Only creates the transfer, so a test can still cancel it or register a callback before
  // sending.
  std::shared_ptr<HttpEngine::Transfer> get(const std::string& path, RedirectMode mode = RedirectMode::Follow) {
    FetchRequest r;
    r.url = url(path);
    r.redirect = mode;
    return engine.create(std::move(r));
  }
  // The name must be given in lower case, as the engine stores it. The first match wins, and a
  // missing header looks like an empty one.
  static std::string header(const ResponseHead& h, const std::string& name) {
    for (auto& [k, v] : h.headers)
      if (k == name) return v;
    return {};
  }
};

TEST_F(Server, EndlessStreamIsReadIncrementallyAndCancelled) {
  auto t = get("/events");
  auto head = send(t);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(header(*head, "content-type"), "text/event-stream");
  std::string seen;
  // Searches the joined text and not each chunk, since a chunk may end in the middle of an event.
  while (seen.find("data: 20\n\n") == std::string::npos) {
    auto chunk = read(t);
    ASSERT_TRUE(chunk && *chunk);
    seen += **chunk;
  }
  // Searching backwards from position 0 can match only there, so this asks whether the text starts
  // with the first two events.
  EXPECT_EQ(seen.rfind("data: 0\n\ndata: 1\n\n", 0), 0u);
  // The reader falls behind, so the buffer fills and the transfer pauses; the
  // reads then take it in bounded chunks, through the resumes, losing nothing.
  ASSERT_TRUE(halvi::testing::wait_until([&] { return engine.paused(t); }, LIMIT)) << "the buffer filled";
  std::vector<std::size_t> sizes;
  // Three times what the buffer holds cannot be read without going through several pauses and
  // resumes.
  while (seen.size() < 3 * HttpEngine::BUFFER_LIMIT) {
    auto chunk = read(t);
    ASSERT_TRUE(chunk && *chunk);
    sizes.push_back((*chunk)->size());
    seen += **chunk;
  }
  EXPECT_EQ(sizes.front(), HttpEngine::STREAM_CHUNK_LIMIT) << "a full buffer is handed out a chunk at a time";
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), HttpEngine::STREAM_CHUNK_LIMIT);
  // Walks the text event by event with the expected number, so a gap, a repeat or a cut at a chunk
  // border fails at its exact place. A partial event at the tail has no blank line yet and is left
  // out.
  std::size_t at = 0;
  for (int n = 0; seen.find("\n\n", at) != std::string::npos; n++) {
    std::string event = "data: " + std::to_string(n) + "\n\n";
    ASSERT_EQ(seen.compare(at, event.size(), event), 0) << "event " << n << " is missing or cut";
    at += event.size();
  }

  engine.cancel(t);
  // Whatever was still buffered was thrown away by the cancel, so the very first read gives the
  // end.
  auto after = read(t);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "a cancelled body ends";
  // Both happen on other threads: the engine removes its handle, and the server notices only when
  // it next writes.
  halvi::testing::wait_until([&] { return engine.active() == 0 && stream_closed; }, LIMIT);
  EXPECT_EQ(engine.active(), 0u);
  EXPECT_TRUE(stream_closed) << "the server saw the connection go";
}

TEST_F(Server, OtherBodiesAreHandedOutAsBuffered) {
  auto t = get("/large");
  ASSERT_TRUE(send(t));
  // The transfer is over once the whole body is in the buffer.
  ASSERT_TRUE(halvi::testing::wait_until([&] { return engine.active() == 0; }, LIMIT));
  // Without the event stream's chunk limit the buffer is a single piece, so nothing is left for a
  // second read.
  auto chunk = read(t);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->size(), 4 * HttpEngine::STREAM_CHUNK_LIMIT) << "one read takes the whole buffered body";
}

// A reader waiting on a quiet stream gets each lone event as it comes, not
// once more has gathered behind it.
TEST_F(Server, ALoneEventReachesAWaitingReader) {
  auto t = get("/trickle");
  ASSERT_TRUE(send(t));
  for (int n = 0; n < 3; n++) {
    // Exactly one event is let out before each read, so the comparison below can be exact: the
    // next event cannot have joined this one.
    let_out++;
    auto chunk = read(t);
    ASSERT_TRUE(chunk && *chunk) << "event " << n;
    EXPECT_EQ(**chunk, "data: " + std::to_string(n) + "\n\n");
  }
  // Closes the connection, so the server's wait for a further event ends now and not at its
  // deadline.
  engine.cancel(t);
}

// Reads held far longer than any test runs: a read is answered only once a
// gathering's worth is buffered or the body has ended or failed, and then
// with every byte before the end, in order.
TEST_F(Server, SmallPiecesAreJoinedIntoFewReadsUpToTheEnd) {
  struct Case {
    int count;
    std::size_t size;
    bool breaks;
  };
  // 200 pieces of 50 bytes are 10,000 bytes, well under the 64 KiB gathering limit, so only the
  // end can release what follows the first read. 3000 pieces of 300 bytes are 900,000, enough for
  // several full gatherings.
  for (const Case& c : std::vector<Case>{{200, 50, false}, {200, 50, true}, {3000, 300, false}}) {
    std::string path =
        "/pieces?count=" + std::to_string(c.count) + "&size=" + std::to_string(c.size) + (c.breaks ? "&break=1" : "");
    SCOPED_TRACE(path);
    // With an hour's wait the timer cannot answer a read during the test, which leaves only the
    // size limit and the end of the body.
    HttpEngine gathering({.gather = std::chrono::hours(1)});
    FetchRequest r;
    r.url = url(path);
    auto t = gathering.create(std::move(r));
    std::promise<Result<ResponseHead>> head;
    auto h = head.get_future();
    gathering.send(t, [&head](Result<ResponseHead> got) { head.set_value(std::move(got)); });
    ASSERT_TRUE(wait(h));
    std::vector<std::string> chunks;
    Result<std::optional<std::string>> last = std::nullopt;
    for (;;) {
      std::promise<Result<std::optional<std::string>>> p;
      auto f = p.get_future();
      gathering.read(t, [&p](Result<std::optional<std::string>> got) { p.set_value(std::move(got)); });
      // Kept outside the loop so that the way the body ended, cleanly or with an error, can be
      // checked after the bytes.
      last = wait(f);
      if (!last || !*last) break;
      chunks.push_back(std::move(**last));
    }
    std::string expected;
    for (int i = 0; i < c.count; i++) expected += std::string(c.size, static_cast<char>('a' + i % 26));
    std::string joined;
    for (auto& chunk : chunks) joined += chunk;
    EXPECT_TRUE(joined == expected) << joined.size() << " of " << expected.size() << " bytes";
    // The first read goes at once; those between it and the end waited for a full gathering.
    ASSERT_FALSE(chunks.empty());
    // The last chunk is left out because the end releases whatever remains, however little it is.
    for (std::size_t i = 1; i + 1 < chunks.size(); i++)
      EXPECT_GE(chunks[i].size(), HttpEngine::GATHER_LIMIT) << "read " << i << " of " << chunks.size();
    // The missing closing chunk must surface as an error, and only after the bytes compared above
    // had been handed out.
    if (c.breaks) {
      ASSERT_FALSE(last);
      EXPECT_NE(last.error().find("Failed to read the response body"), std::string::npos) << last.error();
    } else {
      EXPECT_TRUE(last && !*last) << "the end follows the bytes";
    }
  }
}

TEST_F(Server, CancelBeforeTheHeadFailsTheSend) {
  auto t = get("/events");
  // There is no head callback yet, so this only marks the transfer; the send that follows finds
  // the mark and fails without contacting the server.
  engine.cancel(t);
  auto head = send(t);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("cancelled"), std::string::npos);
}

TEST_F(Server, RedirectModes) {
  auto followed = get("/redirect", RedirectMode::Follow);
  auto h = send(followed);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 200);
  // The head names the address finally reached, not the one asked for.
  EXPECT_EQ(h->url, url("/hello"));
  EXPECT_EQ(body(followed).value_or("?"), "hello");

  auto manual = get("/redirect", RedirectMode::Manual);
  h = send(manual);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 302);
  // In manual mode the location is passed on as the server wrote it, unresolved, and the URL stays
  // that of the request.
  EXPECT_EQ(header(*h, "location"), "/hello");
  EXPECT_EQ(h->url, url("/redirect"));

  auto refused = get("/redirect", RedirectMode::Error);
  // The head callback gets a failure although a response did arrive, so the redirect's status is
  // not handed out.
  h = send(refused);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("redirect mode is \"error\""), std::string::npos) << h.error();
}

TEST_F(Server, ErrorStatusesAreResponsesWithBodies) {
  struct Case {
    const char* path;
    long status;
    const char* text;
    const char* body;
  } cases[] = {{"/missing", 404, "Not Found", "no such thing"}, {"/broken", 503, "Service Unavailable", "down"}};
  for (auto& c : cases) {
    auto t = get(c.path);
    auto h = send(t);
    // An HTTP error status is still an answered request, so sending succeeds and the body can be
    // read as usual.
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(h->status_text, c.text);
    EXPECT_EQ(body(t).value_or("?"), c.body);
  }
}

TEST_F(Server, PostSendsMethodHeadersAndBody) {
  FetchRequest r;
  r.method = "POST";
  r.url = url("/echo");
  r.headers = {{"X-Custom", "yes"}, {"Content-Type", "application/json"}};
  // The explicit length takes in the NUL: 7 characters of JSON, the NUL and a "b" make 9. A body
  // measured as a C string would arrive as 7 bytes.
  r.body = std::string("{\"a\":1}\0b", 9);
  auto t = engine.create(r);
  auto h = send(t);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(header(*h, "x-method"), "POST");
  EXPECT_EQ(header(*h, "x-custom"), "yes");
  EXPECT_EQ(body(t).value_or("?"), *r.body);
}

// The page sends an empty body for a body-less POST, PUT or PATCH; it must
// go out with a length of 0, as the webview sends it.
TEST_F(Server, AnEmptyBodyIsSentWithLengthZero) {
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    FetchRequest r;
    r.method = method;
    r.url = url("/echo");
    // An empty string is a body that is present; leaving the optional unset would mean no body at
    // all.
    r.body = std::string();
    auto t = engine.create(r);
    auto h = send(t);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(header(*h, "x-method"), method);
    // Were no length sent, the echo route would answer "none" here.
    EXPECT_EQ(header(*h, "x-length"), "0");
    EXPECT_EQ(body(t).value_or("?"), "");
  }
}

TEST_F(Server, RefusedConnectionFailsTheSend) {
  // A port that was just free: nothing listens there.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system chooses one; getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  int closed_port = ntohs(addr.sin_port);
  FetchRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto h = send(engine.create(r));
  ASSERT_FALSE(h);
  // The failure names the URL, so a caller with several requests can tell which one could not
  // connect.
  EXPECT_NE(h.error().find("Failed to send request for url (" + r.url + ")"), std::string::npos) << h.error();
}

TEST_F(Server, LoopbackNeverGoesThroughAProxy) {
  // A proxy that refuses everything: only a direct request can succeed.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The proxy settings have to stay in place until the head is in, because the transfer starts on
  // the engine's thread some time after send() is called. The exclusion lists are cleared so that
  // they cannot be the reason for a direct connection.
  auto t = get("/hello");
  auto h = send(t);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(body(t).value_or("?"), "hello");
}

// Covers other addresses in 127.x.x.x, upper case, names under localhost and the bracketed IPv6
// form. Names that merely begin like a loopback host have to be turned down, as a plain prefix
// test would accept them.
TEST(Loopback, Hosts) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:4096/x", true},        {"http://127.1.2.3/", true},     {"http://localhost/", true},
      {"http://LOCALHOST:80/", true},           {"http://api.localhost/", true}, {"http://[::1]:8080/", true},
      {"http://127.0.0.1.evil.com/", false},    {"https://example.com/", false}, {"http://10.0.0.1/", false},
      {"http://localhost.example.com/", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(FetchRequest, ConfigIsCheckedAgainstTheScope) {
  const std::vector<std::string> scope = {"http://*", "https://*", "http://*:*/*"};
  // A valid configuration in which a patch replaces top-level keys, so each case below differs
  // from a passing one only in the keys it names.
  auto config = [](Json patch = Json::object()) {
    Json c = {{"method", "get"},
              {"url", "https://example.com/"},
              {"headers", Json::array({Json::array({"A", "b"})})},
              {"data", nullptr},
              {"redirect", "follow"}};
    c.update(patch);
    return c;
  };
  auto ok = fetch_request(config(), scope);
  ASSERT_TRUE(ok) << ok.error();
  // The method was given in lower case and comes out in upper case; the null data above means no
  // body.
  EXPECT_EQ(ok->method, "GET");
  EXPECT_EQ(ok->headers.size(), 1u);
  EXPECT_FALSE(ok->body);
  auto posted = fetch_request(config({{"method", "POST"}, {"data", "aGk="}, {"redirect", "manual"}}), scope);
  ASSERT_TRUE(posted);
  // The body travels as base64 text and is decoded while the request is built: "aGk=" becomes
  // "hi".
  EXPECT_EQ(posted->body, "hi");
  EXPECT_EQ(posted->redirect, RedirectMode::Manual);

  EXPECT_FALSE(fetch_request(config({{"url", "file:///etc/passwd"}}), scope));
  EXPECT_FALSE(fetch_request(config(), {}));  // an empty scope allows nothing
  EXPECT_FALSE(fetch_request(config({{"redirect", "sometimes"}}), scope));
  EXPECT_FALSE(fetch_request(config({{"data", "not base64!"}}), scope));
  // The line break would end the request line early, so such a method must not get through.
  EXPECT_FALSE(fetch_request(config({{"method", "GET\r\nX: y"}}), scope));
}

TEST_F(Server, HeaderValuesReachThePageAsTheBytesSent) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ASCII", "attachment; filename=report.pdf"},
      {"one Latin-1 byte", "caf\xe9"},
      {"a UTF-8 file name", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.pdf\""},
  };
  for (auto& c : cases) {
    // Escaping carries arbitrary bytes through the query. The length is passed along, and the
    // result belongs to curl, hence curl_free.
    char* escaped = curl_easy_escape(nullptr, c.bytes.data(), static_cast<int>(c.bytes.size()));
    auto t = get(std::string("/bytes?v=") + escaped);
    curl_free(escaped);
    auto h = send(t);
    ASSERT_TRUE(h) << c.name << ": " << h.error();
    // At this level the value is still the raw bytes, whether or not they form valid UTF-8.
    EXPECT_EQ(header(*h, "content-disposition"), c.bytes) << c.name;
    // What the page receives: valid UTF-8 on the wire, one code point per byte.
    std::string wire;
    // Strict dumping throws on invalid UTF-8, so the lone byte 0xE9 would fail here if it were
    // copied as it is. As the code point U+00E9 it is written as C3 A9.
    ASSERT_NO_THROW(wire = response_head_json(*h, 1).dump(-1, ' ', false, Json::error_handler_t::strict)) << c.name;
    Json page = Json::parse(wire);
    std::string value;
    for (auto& pair : page["headers"])
      if (pair[0] == "content-disposition") value = pair[1].get<std::string>();
    // Turning each code point back into one byte must give exactly what the server sent.
    EXPECT_EQ(byte_string_to_bytes(value), c.bytes) << c.name;
  }
}

TEST_F(Server, RedirectsRewriteTheMethodAsFetchDoes) {
  // A rewritten request is a GET without the body and the headers that described it.
  struct Case {
    int status;
    std::string method;
    bool rewritten;
  } cases[] = {
      {301, "POST", true},  {302, "POST", true},  {303, "POST", true}, {303, "PUT", true},
      {307, "POST", false}, {308, "POST", false}, {301, "PUT", false}, {303, "GET", false},
  };
  // The table pairs the statuses that rewrite with near misses that must not: 301 changes a POST
  // but leaves a PUT alone, and 303 has nothing to change in a GET.
  for (auto& c : cases) {
    std::string row = std::to_string(c.status) + " " + c.method;
    FetchRequest r;
    r.method = c.method;
    r.url = url("/status/" + std::to_string(c.status));
    r.headers = {{"Content-Type", "application/json"}};
    // The GET row goes without a body, and value_or("") below then expects an empty one.
    if (c.method != "GET") r.body = "{\"a\":1}";
    auto t = engine.create(r);
    auto h = send(t);
    ASSERT_TRUE(h) << row << ": " << h.error();
    EXPECT_EQ(h->status, 200) << row;
    EXPECT_TRUE(h->redirected) << row;
    EXPECT_EQ(h->url, url("/seen")) << row;
    EXPECT_EQ(header(*h, "x-method"), c.rewritten ? "GET" : c.method) << row;
    EXPECT_EQ(header(*h, "x-content-type"), c.rewritten ? "-" : "application/json") << row;
    // create() received a copy, so r still holds the original body even where the engine dropped
    // it from its own request.
    EXPECT_EQ(body(t).value_or("?"), c.rewritten ? "" : r.body.value_or("")) << row;
  }
  // The counterpart to the rows above: a direct answer must not be marked as redirected.
  auto direct = get("/seen");
  auto h = send(direct);
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(h->redirected);
}

TEST_F(Server, RedirectLimitsAndCredentials) {
  // The first request and 20 followed redirects reach the server; its next redirect is the 21st
  // and fails the send.
  auto looping = send(get("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_NE(looping.error().find("more than 20 redirects"), std::string::npos) << looping.error();

  // The redirect itself is valid, but its target's scheme is refused before anything connects to
  // it.
  auto elsewhere = send(get("/status/302?to=ftp://127.0.0.1/file"));
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find("not an http or https URL"), std::string::npos) << elsewhere.error();

  // The password goes with a redirect on the same origin only.
  struct Case {
    std::string to;
    const char* authorization;
  } cases[] = {{"/seen", "Basic dTpw"}, {"http://localhost:" + std::to_string(port) + "/seen", "-"}};
  // Both targets reach this same server on the same port. Only the host's spelling differs, which
  // is enough to make it another origin, so the second must arrive without the header.
  for (auto& c : cases) {
    FetchRequest r;
    r.url = url("/status/307?to=" + c.to);
    r.headers = {{"Authorization", "Basic dTpw"}};
    auto h = send(engine.create(r));
    ASSERT_TRUE(h) << c.to << ": " << h.error();
    EXPECT_EQ(header(*h, "x-authorization"), c.authorization) << c.to;
  }
}

TEST_F(Server, HeadersWithLineBreaksAreRefused) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"X-Custom", "a\r\nX-Injected: 1", "the value of header `X-Custom` contains CR, LF or NUL"},
      {"X-Custom", "a\nb", "the value of header `X-Custom` contains CR, LF or NUL"},
      {"X-Custom", std::string("a\0b", 3), "the value of header `X-Custom` contains CR, LF or NUL"},
      {"X-Bad\r\nName", "v", "a header name is not a valid token"},
      {"X Bad", "v", "a header name is not a valid token"},
  };
  const std::vector<std::string> scope = {"http://*:*/*"};
  for (auto& c : cases) {
    FetchRequest r;
    r.url = url("/seen");
    r.headers = {{c.name, c.value}};
    // Goes straight to the engine, past the configuration check, to show that send() refuses such
    // headers by itself.
    auto h = send(engine.create(r));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error(), "Failed to build the request: " + c.error);
    // The page's request is refused before anything is sent.
    Json config = {{"url", r.url}, {"headers", Json::array({Json::array({c.name, c.value})})}};
    // The same pair through the page's configuration must give the same message, so both ways in
    // apply one rule.
    auto built = fetch_request(config, scope);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), "Failed to build the request: " + c.error);
  }
  // A byte string holds nothing above U+00FF.
  Json wide = {{"url", url("/seen")}, {"headers", Json::array({Json::array({"X-Name", "\xe6\x97\xa5"})})}};
  // The three bytes are one character, U+65E5, which cannot stand for a single byte.
  EXPECT_FALSE(fetch_request(wide, scope));
  Json latin = {{"url", url("/seen")}, {"headers", Json::array({Json::array({"X-Name", "caf\xc3\xa9"})})}};
  auto ok = fetch_request(latin, scope);
  ASSERT_TRUE(ok) << ok.error();
  // C3 A9 in the configuration is U+00E9 and becomes the single byte E9 for the wire.
  EXPECT_EQ(ok->headers[0].second, "caf\xe9");
}

TEST(HttpIdle, AnUnreadResponseIsReleased) {
  httplib::Server server;
  server.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    // The stream never ends by itself, so only the idle release can stop this transfer.
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(4096, 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("small", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  {
    // With this limit the engine sweeps every 250 ms, so a release comes soon after the second is
    // over, well inside LIMIT. The engine's block also ends before the server is stopped.
    HttpEngine engine({.idle_limit = std::chrono::milliseconds(1000)});
    // One transfer is still running when it goes idle; the other has finished and only its
    // buffered bytes are left to release.
    for (const char* path : {"/events", "/small"}) {
      FetchRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(port) + path;
      auto t = engine.create(r);
      std::promise<void> released;
      auto gone = released.get_future();
      // Registered before sending, so the release cannot come before there is anyone to tell.
      engine.on_release(t, [&released] { released.set_value(); });
      std::promise<Result<ResponseHead>> head;
      auto f = head.get_future();
      engine.send(t, [&head](Result<ResponseHead> h) { head.set_value(std::move(h)); });
      ASSERT_TRUE(wait(f)) << path;
      // Nobody reads: the transfer and its buffer go.
      ASSERT_EQ(gone.wait_for(LIMIT), std::future_status::ready) << path;
      // Can be checked without waiting, because the engine removes the handle before it calls
      // back.
      EXPECT_EQ(engine.active(), 0u) << path;
      std::promise<Result<std::optional<std::string>>> chunk;
      auto c = chunk.get_future();
      engine.read(t, [&chunk](Result<std::optional<std::string>> r) { chunk.set_value(std::move(r)); });
      auto late = wait(c);
      ASSERT_FALSE(late) << path << ": a late read is told, not handed a silent end";
      EXPECT_NE(late.error().find("released"), std::string::npos) << late.error();
    }
    // A body being read is never released, however slowly it goes.
    FetchRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/events";
    auto t = engine.create(r);
    std::promise<Result<ResponseHead>> head;
    auto f = head.get_future();
    engine.send(t, [&head](Result<ResponseHead> h) { head.set_value(std::move(h)); });
    ASSERT_TRUE(wait(f));
    // Eight rounds of 200 ms take 1.6 s, longer than the 1 s limit, but each chunk handed out
    // restarts the idle clock, so no single gap comes near it.
    for (int i = 0; i < 8; ++i) {
      std::promise<Result<std::optional<std::string>>> chunk;
      auto c = chunk.get_future();
      engine.read(t, [&chunk](Result<std::optional<std::string>> r) { chunk.set_value(std::move(r)); });
      auto got = wait(c);
      ASSERT_TRUE(got && *got) << "read " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    engine.cancel(t);
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace halvi::plugins

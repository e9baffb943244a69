// The native fetch against a local server: streamed endless bodies read
// incrementally and cancelled, the three redirect modes, error statuses,
// refused connections, the scope, and no proxy for the loopback.
#include "platform/plugins/http_engine.hpp"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/plugins/http_plugin.hpp"

namespace halvi::plugins {
namespace {

using namespace std::chrono_literals;
// Bounds each wait, so an engine that never calls back fails a test instead of hanging the run.
constexpr auto LIMIT = 10s;

// Turns a callback's result into a blocking one. The future is checked before get(), which would
// otherwise wait without limit; the exception makes the test fail.
template <class T>
T wait(std::future<T>& f) {
  if (f.wait_for(LIMIT) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Gives each test its own local server and its own engine. The helpers wrap the engine's callbacks
// in futures, so a test reads as a plain sequence: get() makes a transfer, send() waits for its
// head, and read() or body() takes the content.
struct Server : ::testing::Test {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stream_closed{false};
  // An optional, so that TearDown can destroy the engine while the fixture and its server still
  // exist.
  std::optional<HttpEngine> engine_slot{std::in_place};
  // Must be declared after engine_slot, which it refers to, and is not to be used once TearDown
  // has reset the slot.
  HttpEngine& engine = *engine_slot;

  void SetUp() override {
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Custom", req.get_header_value("X-Custom"));
      res.set_content(req.body, "application/octet-stream");
    });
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
      // The provider runs after this handler has returned, so the counter is shared and not a
      // local variable.
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider(
          "text/event-stream",
          [n](size_t, httplib::DataSink& sink) {
            std::string event = "data: " + std::to_string((*n)++) + "\n\n";
            // A failed write returns false, which ends the stream once the client has gone.
            return sink.write(event.data(), event.size());
          },
          [this](bool) { stream_closed = true; });
    });
    // Binding happens before the thread starts, so url() has the real port from the beginning.
    // Letting the system choose the port avoids clashes with other programs.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the loop has started would leave it running forever.
    auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  void TearDown() override {
    engine_slot.reset();  // its cached connections would hold the server's stop
    server.stop();
    // stop() makes the listening call return, which lets the thread finish; a thread still
    // joinable when destroyed would end the whole process.
    thread.join();
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  Result<ResponseHead> send(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::promise<Result<ResponseHead>> p;
    auto f = p.get_future();
    engine.send(t, [&p](Result<ResponseHead> h) { p.set_value(std::move(h)); });
    return wait(f);
  }
  // There are three outcomes: an error, a chunk of the body, or an empty optional at the end of
  // the body.
  Result<std::optional<std::string>> read(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::promise<Result<std::optional<std::string>>> p;
    auto f = p.get_future();
    engine.read(t, [&p](Result<std::optional<std::string>> c) { p.set_value(std::move(c)); });
    return wait(f);
  }
  // Reads up to the end of the body, so it must not be used on /events, which has no end.
  Result<std::string> body(const std::shared_ptr<HttpEngine::Transfer>& t) {
    std::string all;
    for (;;) {
      auto chunk = read(t);
      if (!chunk) return fail(chunk.error());
      if (!*chunk) return all;
      all += **chunk;
    }
  }
  std::shared_ptr<HttpEngine::Transfer> get(const std::string& path, RedirectMode mode = RedirectMode::follow) {
    FetchRequest r;
    r.url = url(path);
    r.redirect = mode;
    return engine.create(std::move(r));
  }
  // Compares names exactly. The tests ask in lower case, so "X-Method" from the server is found
  // only if the engine lowers header names. A missing header gives an empty string.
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
  // Chunks need not end where events end, so they are joined before searching. Getting to number
  // 20 takes 21 events from a body that is still open.
  while (seen.find("data: 20\n\n") == std::string::npos) {
    auto chunk = read(t);
    ASSERT_TRUE(chunk && *chunk);
    seen += **chunk;
  }
  // rfind with position 0 matches only at the start, which shows that nothing was lost before the
  // first event.
  EXPECT_EQ(seen.rfind("data: 0\n\ndata: 1\n\n", 0), 0u);
  // The reader fell behind: the transfer paused instead of buffering without end.
  auto more = read(t);
  ASSERT_TRUE(more && *more);
  // The limit can be passed by one libcurl write, because a chunk that has arrived is kept whole
  // before the transfer pauses.
  EXPECT_LE((*more)->size(), HttpEngine::BUFFER_LIMIT + CURL_MAX_WRITE_SIZE);

  engine.cancel(t);
  // Reading after a cancel is expected to succeed with the empty optional, like a normal end of
  // the body.
  auto after = read(t);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "a cancelled body ends";
  auto deadline = std::chrono::steady_clock::now() + LIMIT;
  // The cancel takes effect on other threads, so both sides are polled: the engine must drop the
  // transfer and the server must release its stream.
  while ((engine.active() != 0 || !stream_closed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(engine.active(), 0u);
  EXPECT_TRUE(stream_closed) << "the server saw the connection go";
}

// A cancel that comes before send() must not be forgotten: the send still calls back, with an
// error that says so.
TEST_F(Server, CancelBeforeTheHeadFailsTheSend) {
  auto t = get("/events");
  engine.cancel(t);
  auto head = send(t);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("cancelled"), std::string::npos);
}

TEST_F(Server, RedirectModes) {
  auto followed = get("/redirect", RedirectMode::follow);
  auto h = send(followed);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 200);
  // After following, the head carries the final address and not the one asked for.
  EXPECT_EQ(h->url, url("/hello"));
  EXPECT_EQ(body(followed).value_or("?"), "hello");

  // In manual mode the 302 itself is the response: its location stays relative as the server sent
  // it, and the address is unchanged.
  auto manual = get("/redirect", RedirectMode::manual);
  h = send(manual);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 302);
  EXPECT_EQ(header(*h, "location"), "/hello");
  EXPECT_EQ(h->url, url("/redirect"));

  // In error mode the redirect fails the send, so there is no head to look at.
  auto refused = get("/redirect", RedirectMode::error);
  h = send(refused);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("redirect mode is \"error\""), std::string::npos) << h.error();
}

// A 404 or 503 is a completed exchange: the send succeeds and the body stays readable. Failure is
// kept for requests that get no usable response.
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
  // The length is given because the literal holds a zero byte: 7 characters of JSON, the zero and
  // "b" make 9. Without it the string would stop at 7 and the test would not cover binary bodies.
  r.body = std::string("{\"a\":1}\0b", 9);
  // `r` is copied and not moved, since its body is compared with the echo below.
  auto t = engine.create(r);
  auto h = send(t);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(header(*h, "x-method"), "POST");
  EXPECT_EQ(header(*h, "x-custom"), "yes");
  EXPECT_EQ(body(t).value_or("?"), *r.body);
}

TEST_F(Server, RefusedConnectionFailsTheSend) {
  // A port that was just free: nothing listens there.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system for a free one; getsockname then tells which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  // The port is stored in network byte order and must be converted before it is printed into the
  // address.
  int closed_port = ntohs(addr.sin_port);
  FetchRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto h = send(engine.create(r));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("Failed to send request for url (" + r.url + ")"), std::string::npos) << h.error();
}

TEST_F(Server, LoopbackNeverGoesThroughAProxy) {
  // A proxy that refuses everything: only a direct request can succeed.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The NO_PROXY variables are cleared above because they could exempt the loopback by themselves,
  // and the test would then pass without the engine's own rule.
  auto t = get("/hello");
  auto h = send(t);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(body(t).value_or("?"), "hello");
}

// Covers the whole 127 range, localhost in any case, names under localhost and the IPv6 form. The
// false cases include hosts that merely begin like a loopback name, so a prefix comparison would
// fail here.
TEST(Loopback, Hosts) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:4096/x", true},  {"http://127.1.2.3/", true},        {"http://localhost/", true},
      {"http://LOCALHOST:80/", true},     {"http://api.localhost/", true},    {"http://[::1]:8080/", true},
      {"http://127.0.0.1.evil.com/", false}, {"https://example.com/", false}, {"http://10.0.0.1/", false},
      {"http://localhost.example.com/", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(FetchRequest, ConfigIsCheckedAgainstTheScope) {
  const std::vector<std::string> scope = {"http://*", "https://*", "http://*:*/*"};
  // Starts from a valid configuration and replaces the patched keys, so each refusal below comes
  // from the one value that was changed.
  auto config = [](Json patch = Json::object()) {
    Json c = {{"method", "get"}, {"url", "https://example.com/"}, {"headers", Json::array({Json::array({"A", "b"})})},
              {"data", nullptr}, {"redirect", "follow"}};
    c.update(patch);
    return c;
  };
  auto ok = fetch_request(config(), scope);
  ASSERT_TRUE(ok) << ok.error();
  // The lower-case "get" is expected back in upper case.
  EXPECT_EQ(ok->method, "GET");
  EXPECT_EQ(ok->headers.size(), 1u);
  EXPECT_FALSE(ok->body);
  auto posted = fetch_request(config({{"method", "POST"}, {"data", "aGk="}, {"redirect", "manual"}}), scope);
  ASSERT_TRUE(posted);
  // "aGk=" is the base64 form of "hi"; a null `data` gave no body above.
  EXPECT_EQ(posted->body, "hi");
  EXPECT_EQ(posted->redirect, RedirectMode::manual);

  // The scheme matches none of the scope's patterns.
  EXPECT_FALSE(fetch_request(config({{"url", "file:///etc/passwd"}}), scope));
  EXPECT_FALSE(fetch_request(config(), {}));  // an empty scope allows nothing
  EXPECT_FALSE(fetch_request(config({{"redirect", "sometimes"}}), scope));
  EXPECT_FALSE(fetch_request(config({{"data", "not base64!"}}), scope));
  // A line break in the method would start a new header line in the request, so it is refused.
  EXPECT_FALSE(fetch_request(config({{"method", "GET\r\nX: y"}}), scope));
}

}  // namespace
}  // namespace halvi::plugins

#include "gtk/body_carrier.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>
#include <thread>

namespace halvi::gtk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* APP = "halvi-app://localhost";

struct Answer {
  int status = 0;
  std::string head;  // the status line and headers, lower-cased
  std::string body;
};

// A connection that has sent `request`.
int send_request(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  return fd;
}

// One request on its own connection, read to the close.
Answer ask(int port, const std::string& request) {
  int fd = send_request(port, request);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  close(fd);
  Answer a;
  auto end = all.find("\r\n\r\n");
  a.head = all.substr(0, end);
  for (char& c : a.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end != std::string::npos) a.body = all.substr(end + 4);
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

std::string get(const std::string& path, int port, const char* origin = APP, const char* method = "GET",
                std::string host = "") {
  std::string r = std::string(method) + " " + path +
                  " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                  "\r\nConnection: close\r\n";
  if (origin) r += std::string("Origin: ") + origin + "\r\n";
  return r + "\r\n";
}

struct Carried {
  SchemeBodies bodies;
  BodyCarrier carrier{bodies, {APP, "http://localhost:5173"}};
  std::mutex mutex;
  std::vector<SchemeBodies::Chunk> chunks;  // answered in turn, the end after the last
  int reads = 0;
  std::thread::id reader_thread;
  std::string token = *bodies.add("main", [this](std::function<void(SchemeBodies::Chunk)> done) {
    std::lock_guard lock(mutex);
    reader_thread = std::this_thread::get_id();
    ++reads;
    if (chunks.empty()) return done(std::optional<std::string>());
    auto next = std::move(chunks.front());
    chunks.erase(chunks.begin());
    done(std::move(next));
  });
  std::string url = carrier.url_of(token);
  int port = 0;
  std::string path;

  Carried() {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/body/[0-9a-f]{32}))"))) << url;
    if (m.size() == 3) port = std::stoi(m[1]), path = m[2];
  }
};

// The page reads each chunk as it was sent, any bytes and any size, then the
// end; a failure comes as the error's text, readable by the page alone.
TEST(BodyCarrier, ThePageReadsEveryByteThenTheEndOrTheError) {
  Carried c;
  std::string invalid = "data: \xff\xfe\xc3(\xed\xa0\x80 not UTF-8\n\n";
  std::string big(5 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 256);
  c.chunks = {std::optional<std::string>(invalid), std::optional<std::string>(big)};
  for (const auto& expected : {invalid, big}) {
    auto a = ask(c.port, get(c.path, c.port));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == expected) << a.body.size() << " bytes";
    EXPECT_THAT(a.head, HasSubstr("access-control-allow-origin: halvi-app://localhost"));
    EXPECT_THAT(a.head, HasSubstr("cache-control: no-store"));
  }
  EXPECT_EQ(ask(c.port, get(c.path, c.port, "http://localhost:5173")).status, 204);
  // The reader runs on the engine's or the carrier's thread, never the caller's.
  EXPECT_NE(c.reader_thread, std::this_thread::get_id());

  c.chunks = {fail("Failed to read body: reset")};
  auto failed = ask(c.port, get(c.path, c.port));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"err":"Failed to read body: reset"})");
}

// What an attacker who learnt the URL obtains: a refusal, and no read of the
// body, which the page then reads whole.
TEST(BodyCarrier, ForeignRequestsReadNothingAndTheBodyStaysWhole) {
  Carried c;
  c.chunks = {std::optional<std::string>("the body only the page may read")};
  struct Row {
    const char* why;
    std::string request;
    int status;
  };
  std::string other_token = c.path.substr(0, c.path.size() - 1) + (c.path.back() == '0' ? "1" : "0");
  for (const Row& row : std::vector<Row>{
           {"no Origin: a navigation, an element or another program", get(c.path, c.port, nullptr), 403},
           {"a foreign page", get(c.path, c.port, "http://evil.example"), 403},
           {"an opaque origin", get(c.path, c.port, "null"), 403},
           {"a look-alike origin", get(c.path, c.port, "halvi-app://localhost.evil.example"), 403},
           {"a name rebound to the loopback", get(c.path, c.port, APP, "GET", "evil.example:" + std::to_string(c.port)),
            403},
           {"another method", get(c.path, c.port, APP, "POST"), 405},
           {"a guessed token", get(other_token, c.port), 404},
           {"no token", get("/body/", c.port), 404},
       }) {
    auto a = ask(c.port, row.request);
    EXPECT_EQ(a.status, row.status) << row.why;
    EXPECT_THAT(a.body, Not(HasSubstr("the body"))) << row.why;
    if (row.status == 403) {
      EXPECT_THAT(a.head, Not(HasSubstr("access-control-allow-origin"))) << row.why;
    }
  }
  EXPECT_EQ(c.reads, 0);
  EXPECT_EQ(ask(c.port, get(c.path, c.port)).body, "the body only the page may read");
}

// A chunk that comes later, from another thread, answers the read that waits
// for it; a page gone before it comes costs nothing, and the carrier stops
// with reads still out.
TEST(BodyCarrier, ALateChunkAnswersTheWaitingReadAndAGonePageIsForgotten) {
  SchemeBodies bodies;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void(SchemeBodies::Chunk)>> waiting;
  auto token = *bodies.add("main", [&](std::function<void(SchemeBodies::Chunk)> done) {
    std::lock_guard lock(mutex);
    waiting.push_back(std::move(done));
    changed.notify_all();
  });
  auto wait_for_reads = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting.size() >= n; });
  };
  std::function<void(SchemeBodies::Chunk)> after_stop;
  std::thread third;
  Answer cut;
  {
    BodyCarrier carrier(bodies, {APP});
    std::string url = carrier.url_of(token);
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::string path = url.substr(url.find("/body/"));

    Answer late;
    std::thread page([&] { late = ask(port, get(path, port)); });
    wait_for_reads(1);
    std::thread([done = waiting[0]] { done(std::optional<std::string>("late")); }).join();
    page.join();
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, "late");

    // The page closes its connection while its read waits.
    int fd = send_request(port, get(path, port));
    wait_for_reads(2);
    close(fd);
    waiting[1](std::optional<std::string>("nobody reads this"));

    // A third read is still out when the carrier stops.
    third = std::thread([&cut, request = get(path, port), port] { cut = ask(port, request); });
    wait_for_reads(3);
    after_stop = waiting[2];
  }
  third.join();
  EXPECT_EQ(cut.status, 0) << "a read out at the stop was answered";
  after_stop(std::optional<std::string>("too late"));
}

}  // namespace
}  // namespace halvi::gtk

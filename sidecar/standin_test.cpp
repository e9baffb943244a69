// The stand-in sidecar honours the sidecar contract.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "sidecar/health.hpp"
#include "sidecar/supervisor.hpp"
#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;
using ::testing::HasSubstr;

struct Reply {
  long status = 0;
  std::string headers, body;
};

// Serves as both body and header callback. libcurl passes data without a terminating NUL, hence
// the explicit length, and aborts the transfer if the returned count differs from s * n.
size_t append(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// One request; `max_ms` bounds streams.
Reply request(const std::string& url, const std::string& method, std::vector<std::string> headers, long max_ms = 3000) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Keeps proxy settings in the test's environment from diverting loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, max_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // The result is ignored because running into max_ms is a normal end for a stream: what arrived
  // by then stays in the reply. A failed connection leaves status at 0, which matches no expected
  // code.
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  // Header names may come in any case. Values are lowered too, so expected header text must be
  // lower case; the body is left as sent.
  for (auto& ch : r.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

class StandIn : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
  TempDir t;
  // One port serves every start within a test, so an earlier child must have ended before the next
  // one can listen.
  std::uint16_t port = get_sidecar_port()->port;
  // Built from t, which therefore has to be declared above it.
  EnvMap env = {{"PATH", "/usr/bin:/bin"},
                {"HOME", t.path().string()},
                {"XDG_DATA_HOME", t.path().string()},
                {"OSTRAPOD_SERVER_USERNAME", "halvi"},
                {"OSTRAPOD_SERVER_PASSWORD", "s3cret"}};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  const std::string auth = "Authorization: Basic aGFsdmk6czNjcmV0";  // halvi:s3cret

  SupervisedChild start() {
    // The supervisor signals the negative pid, so the child must lead a process group of its own.
    auto p = spawn_process({.argv = {standin_program().string(), "--print-logs", "--log-level", "WARN", "serve",
                                     "--hostname", "127.0.0.1", "--port", std::to_string(port)},
                            .env = env,
                            .new_process_group = true});
    EXPECT_TRUE(p) << p.error();
    return supervise(rt, std::move(*p));
  }
};

TEST_F(StandIn, BasicAuthOnEveryRequestButPreflightsAndCorsForThePage) {
  auto c = start();
  ASSERT_TRUE(wait_for_line(rt, c.events, "INFO listening on " + base()));
  EXPECT_EQ(request(base() + "/global/health", "GET", {}).status, 401);
  EXPECT_EQ(request(base() + "/global/health", "GET", {"Authorization: Basic aGFsdmk6d3Jvbmc="}).status, 401);
  auto ok = request(base() + "/global/health", "GET", {auth, "Origin: halvi://localhost"});
  EXPECT_EQ(ok.status, 200);
  // Comparing parsed values keeps key order and spacing out of the check.
  EXPECT_EQ(Json::parse(ok.body), Json::parse(R"({"healthy":true,"version":"1.3.25"})"));
  EXPECT_THAT(ok.headers, HasSubstr("access-control-allow-origin: halvi://localhost"));
  EXPECT_THAT(ok.headers, HasSubstr("access-control-allow-credentials: true"));
  EXPECT_THAT(ok.headers, HasSubstr("access-control-expose-headers: x-next-cursor"));

  // Browsers send preflights without credentials, so this one carries no Authorization header and
  // must still be answered.
  auto pre = request(base() + "/session", "OPTIONS",
                     {"Origin: halvi://localhost", "Access-Control-Request-Method: POST",
                      "Access-Control-Request-Headers: authorization, x-ostrapod-directory"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_THAT(pre.headers, HasSubstr("access-control-allow-headers: authorization, x-ostrapod-directory"));

  // The event stream: an event at once, each flushed as it is written.
  auto events = request(base() + "/global/event", "GET", {auth}, 700);
  EXPECT_THAT(events.headers, HasSubstr("content-type: text/event-stream"));
  EXPECT_THAT(events.body, HasSubstr("data: {\"payload\":{\"type\":\"server.connected\",\"properties\":{}}}\n\n"));

  ASSERT_TRUE(c.child.kill());
  auto rest = collect(rt, c.events);
  // Code 0 with no signal means the child handled SIGTERM itself; dying from it would give signal
  // 15, and the forced kill signal 9.
  EXPECT_EQ(termination(rest), (TerminatedPayload{0, std::nullopt}));
  // These lines were written after the listening line, so they cover the time when the requests
  // above were served.
  for (auto& line : lines_of(rest, Lines::Stdout)) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
}

// Both rounds share the folder t, so the second start finds the data the first one left.
TEST_F(StandIn, MigrationOnlyOnTheFirstStart) {
  for (bool first : {true, false}) {
    auto c = start();
    std::vector<CommandEvent> seen;
    ASSERT_TRUE(wait_for_line(rt, c.events, "INFO listening on " + base(), &seen));
    ASSERT_TRUE(c.child.kill());
    // Waits for the stream to end, which frees the port for the next round.
    collect(rt, c.events);
    auto lines = lines_of(seen, Lines::Stdout);
    bool migrated = std::find(lines.begin(), lines.end(), "sqlite-migration:done") != lines.end();
    EXPECT_EQ(migrated, first);
  }
  EXPECT_TRUE(fs::exists(t.path() / "halvi/halvi.db"));
}

TEST_F(StandIn, SigtermEndsItAtOnceWithAnIdleConnectionOrDuringTheMigration) {
  for (bool migrating : {false, true}) {
    // Removes what the previous round stored, so both rounds begin without a database.
    fs::remove_all(t.path() / "halvi");
    env["STANDIN_MIGRATION"] = migrating ? "always" : "never";
    // Longer than the supervisor's default grace of 2000 ms: a child that sat out a 5000 ms step
    // before reacting would be killed and report signal 9 instead of code 0.
    env["STANDIN_MIGRATION_STEP_MS"] = "5000";
    auto c = start();
    // The webview keeps its connections open between requests.
    CURL* idle = curl_easy_init();
    if (migrating) {
      ASSERT_TRUE(wait_for_line(rt, c.events, "sqlite-migration:0"));
    } else {
      ASSERT_TRUE(wait_for_line(rt, c.events, "INFO listening on " + base()));
      curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
      std::string sink;
      curl_easy_setopt(idle, CURLOPT_URL, (base() + "/global/health").c_str());
      curl_easy_setopt(idle, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(idle, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(idle, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(idle, CURLOPT_WRITEDATA, &sink);
      ASSERT_EQ(curl_easy_perform(idle), CURLE_OK);
      // Only the header list goes here. The handle stays, and with it the connection it may reuse.
      curl_slist_free_all(headers);
    }
    ASSERT_TRUE(c.child.kill());
    auto events = collect(rt, c.events);
    // Ended by its own choice, not by the forced kill.
    EXPECT_EQ(termination(events), (TerminatedPayload{0, std::nullopt})) << "migrating " << migrating;
    // Cleanup closes the connection, so it has to wait until the child's end has been checked.
    curl_easy_cleanup(idle);
  }
}

TEST_F(StandIn, ExitsWhenTheDesktopHostIsGone) {
  auto host = spawn_process(
      {.argv = {"/bin/sleep", "30"}, .env = env, .stdout_mode = Output::Null, .stderr_mode = Output::Null});
  ASSERT_TRUE(host);
  env["HALVI_DESKTOP_PARENT_PID"] = std::to_string(host->pid);
  env["STANDIN_IGNORE_SIGTERM"] = "1";
  auto c = start();
  ASSERT_TRUE(wait_for_line(rt, c.events, "INFO listening on " + base()));
  ::kill(host->pid, SIGKILL);
  ::waitpid(host->pid, nullptr, 0);
  // The waitpid above matters: a killed but unreaped host remains a zombie whose pid still exists.
  // Nothing calls kill() on the child here, so its end has to come from noticing the host.
  EXPECT_TRUE(wait_for_line(rt, c.events, "INFO desktop host is gone, stopping"));
  EXPECT_EQ(termination(collect(rt, c.events)), (TerminatedPayload{0, std::nullopt}));
}

TEST_F(StandIn, KnobsForBadOutputAndAnEarlyExit) {
  env["STANDIN_BAD_UTF8"] = "1";
  env["STANDIN_LONG_LINE"] = "200000";
  auto c = start();
  std::vector<CommandEvent> seen;
  ASSERT_TRUE(wait_for_line(rt, c.events, "INFO listening on " + base(), &seen));
  // EF BF BD is U+FFFD in UTF-8, the replacement character. On stderr a single one is expected,
  // and the valid "(" after it must survive.
  EXPECT_THAT(lines_of(seen, Lines::Stdout), ::testing::Contains("INFO bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here"));
  EXPECT_THAT(lines_of(seen, Lines::Stderr), ::testing::Contains("INFO bad bytes \xEF\xBF\xBD( here"));
  // 200000 is below MAX_LINE_BYTES (1048576), so the line must arrive whole although the reader
  // takes at most 8192 bytes at a time.
  EXPECT_THAT(lines_of(seen, Lines::Stdout), ::testing::Contains("INFO " + std::string(200000, 'x')));
  ASSERT_TRUE(c.child.kill());
  collect(rt, c.events);

  env["STANDIN_EXIT_CODE"] = "3";
  auto early = start();
  // No stop request is needed: the child exits by itself, which ends the stream.
  EXPECT_EQ(termination(collect(rt, early.events)), (TerminatedPayload{3, std::nullopt}));
}

}  // namespace
}  // namespace halvi::sidecar

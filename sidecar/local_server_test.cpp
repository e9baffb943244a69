#include "sidecar/local_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "sidecar/server_state.hpp"
#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// The host's start with the stand-in sidecar through a plain login shell.
class LocalServerTest : public ::testing::Test {
 protected:
  Runtime rt{4, 4};
  TempDir t;
  std::optional<App> app;
  SidecarOptions options;
  std::vector<Json> progress;

  // The login shell is the real /bin/sh and the host environment is spelled out in full, so the
  // caller's own variables do not come in through it.
  void SetUp() override {
    AppPaths paths;
    paths.local_data_dir = paths.data_dir = t.path() / "data";
    app.emplace("test.app", paths, rt);
    app->listen(SQLITE_MIGRATION_PROGRESS, [this](const Json& p) { progress.push_back(p); });
    options.launch.host_env = EnvMap{{"HOME", t.path().string()}, {"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}};
    options.launch.program_dir = standin_dir();
    options.launch.skills_sources = std::vector<fs::path>{};
    options.launch.probe = {std::chrono::milliseconds(2000), std::chrono::milliseconds(25)};
    // Generous: a loaded two-core machine may take seconds to start the stand-in.
    options.health = {std::chrono::milliseconds(5000), std::chrono::milliseconds(20)};
  }
  void knob(const std::string& name, const std::string& value) { (*options.launch.host_env)[name] = value; }

  // The password starts with "pw-" so that a test can search the log for that text and show that
  // it does not leak there.
  LocalServer start() {
    auto port = get_sidecar_port();
    EXPECT_TRUE(port);
    auto server = spawn_local_server(*app, "127.0.0.1", port->port, "pw-" + std::to_string(port->port), options);
    EXPECT_TRUE(server) << server.error();
    return std::move(*server);
  }
  // The result sits inside two layers that may each be empty, so both are checked before it is
  // read.
  Result<void> health_of(const LocalServer& s) {
    auto outcome = s.health.wait_for(LIMIT);
    EXPECT_TRUE(outcome && *outcome);
    return **outcome;
  }
};

TEST_F(LocalServerTest, HealthyStandInWithItsMigrationAndItsStop) {
  log::Capture logs;
  auto server = start();
  EXPECT_TRUE(health_of(server));
  EXPECT_TRUE(logs.contains("Server ready"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), Json::parse(R"({"type":"InProgress","value":0})"));
  EXPECT_EQ(progress.back(), Json::parse(R"({"type":"Done"})"));
  // Progress lines never reach the log; the sidecar's own lines do, in its span.
  bool saw_listening = false;
  for (auto& r : logs.records()) {
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("sqlite-migration")));
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("pw-")));
    // A position of 0 means the line begins with this text. Its first word is also what gives the
    // record the level Info.
    if (r.message.find("INFO listening on") == 0) {
      saw_listening = true;
      EXPECT_EQ(r.span, "sidecar");
      EXPECT_EQ(r.target, "halvi_lib::cli");
      EXPECT_EQ(r.level, log::Level::Info);
    }
  }
  EXPECT_TRUE(saw_listening);

  // The stop works on the state managed here. A second kill then finds no state and logs that,
  // instead of signalling the process again.
  app->manage(std::make_shared<ServerState>(server.child));
  EXPECT_TRUE(stop_sidecar_at_exit(*app));
  EXPECT_TRUE(logs.contains("Killed server"));
  kill_sidecar(*app);
  EXPECT_TRUE(logs.contains("Server state missing"));
}

TEST_F(LocalServerTest, HealthOutcomesWithTheirExactTexts) {
  using std::chrono::milliseconds;
  // Rows that must time out get a short limit; the others a generous one.
  struct Case {
    const char* health;
    const char* exit_code;
    milliseconds limit;
    std::optional<std::string> error;
  } cases[] = {
      {"204", "", milliseconds(5000), std::nullopt},
      {"401", "", milliseconds(400), "Sidecar health check timed out after 400ms"},
      {"500", "", milliseconds(400), "Sidecar health check timed out after 400ms"},
      {"hang", "", milliseconds(400), "Sidecar health check timed out after 400ms"},
      {"ok", "1", milliseconds(5000), "Sidecar terminated before becoming healthy (code=Some(1) signal=None)"},
  };
  for (auto& c : cases) {
    options.health.limit = c.limit;
    knob("STANDIN_HEALTH", c.health);
    knob("STANDIN_EXIT_CODE", c.exit_code);
    // An empty value would still leave the variable defined, so rows without an exit code remove
    // it. This also clears what an earlier row set.
    if (!*c.exit_code) options.launch.host_env->erase("STANDIN_EXIT_CODE");
    auto server = start();
    auto result = health_of(server);
    if (c.error)
      EXPECT_EQ(result.error(), *c.error) << c.health;
    else
      EXPECT_TRUE(result) << c.health;
    // A sidecar that never became healthy has been asked to stop.
    if (c.error)
      EXPECT_TRUE(server.child.supervisor_end()->wait_for(LIMIT)) << c.health;
    else
      EXPECT_TRUE(server.child.kill());
  }
}

// Established connections of this machine to `port` (the probe's side).
int connections_to(std::uint16_t port) {
  // Each row after the header has an index, the local address, the remote address and the state.
  // Addresses end in a colon and the port in hexadecimal, so port 4096 appears as 1000; state 01
  // is an established connection. Matching the remote column leaves out the server's end, where
  // the port is the local one.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  // The widths 63 and 7 in the sscanf format leave room in these arrays for the closing NUL.
  char remote[64], state[8];
  while (std::getline(tcp, line)) {
    if (std::sscanf(line.c_str(), "%*s %*s %63s %7s", remote, state) != 2) continue;
    auto colon = std::strchr(remote, ':');
    if (colon && std::strtoul(colon + 1, nullptr, 16) == port && std::string_view(state) == "01") ++n;
  }
  return n;
}

TEST_F(LocalServerTest, AHangingProbeIsInterruptedWhenTheLimitEnds) {
  // The sidecar hangs the request and outlives its SIGTERM: only the
  // host's own interruption closes the probe's connection before the
  // forced kill, 2 s later.
  knob("STANDIN_HEALTH", "hang");
  knob("STANDIN_IGNORE_SIGTERM", "1");
  knob("STANDIN_MIGRATION", "never");
  options.health.limit = std::chrono::milliseconds(1500);  // a probe surely in flight
  auto port = get_sidecar_port();
  ASSERT_TRUE(port);
  auto server = spawn_local_server(*app, "127.0.0.1", port->port, "pw", options);
  ASSERT_TRUE(server) << server.error();
  auto outcome = server->health.wait_for(LIMIT);
  ASSERT_TRUE(outcome && *outcome);
  // The limit of 1500 ms is printed in seconds, where the 400 ms of the test above stays in
  // milliseconds.
  EXPECT_EQ((*outcome)->error(), "Sidecar health check timed out after 1.5s");
  // The wait of 500 ms must stay well below the 2 s before the forced kill, or that kill could
  // close the connection and hide a probe that was not interrupted.
  EXPECT_TRUE(
      halvi::testing::wait_until([&] { return connections_to(port->port) == 0; }, std::chrono::milliseconds(500)))
      << "the probe still holds its connection";
  EXPECT_TRUE(server->child.supervisor_end()->wait_for(LIMIT));
}

TEST(HealthTask, TheNoticesSenderGoneWithoutSendingEndsTheWait) {
  Runtime rt{2, 2};
  // This process does not listen on the port, so the health task cannot end by finding a healthy
  // server.
  auto p =
      spawn_process({.argv = {"/bin/sh", "-c", "sleep 30"}, .env = current_environment(), .new_process_group = true});
  ASSERT_TRUE(p);
  auto child = supervise(rt, std::move(*p));
  auto [tx, rx] = TerminationNotice::make();
  auto port = get_sidecar_port();
  auto task = start_health_task(rt, "127.0.0.1", port->port, "pw", child.child, std::move(rx));
  { auto gone = std::move(tx); }
  auto outcome = task.wait_for(LIMIT);
  ASSERT_TRUE(outcome && *outcome);
  // With no payload received there is no exit to describe, so the text lacks the code and signal
  // in brackets.
  EXPECT_EQ((**outcome).error(), "Sidecar terminated before becoming healthy");
  EXPECT_TRUE(child.child.kill());
  // Ended by signal 15, SIGTERM, the shell has a signal and no exit code.
  EXPECT_EQ(termination(collect(rt, child.events)), (TerminatedPayload{std::nullopt, 15}));
}

TEST(HealthProbe, LoopbackBypassesTheProxyAndCredentialsAreSent) {
  Runtime rt{2, 2};
  auto port = get_sidecar_port()->port;
  EnvMap env = current_environment();
  env["OSTRAPOD_SERVER_USERNAME"] = "halvi";
  env["OSTRAPOD_SERVER_PASSWORD"] = "pw";
  env["STANDIN_MIGRATION"] = "never";
  auto p = spawn_process(
      {.argv = {standin_program().string(), "serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)},
       .env = env,
       .new_process_group = true});
  ASSERT_TRUE(p);
  auto child = supervise(rt, std::move(*p));
  ASSERT_TRUE(wait_for_line(rt, child.events, "INFO listening on http://127.0.0.1:" + std::to_string(port)));
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/some/path";
  EXPECT_TRUE(check_health(url, "pw"));
  // A wrong password, no password and a malformed URL all give plain false.
  EXPECT_FALSE(check_health(url, "wrong"));
  EXPECT_FALSE(check_health(url, std::nullopt));
  EXPECT_FALSE(check_health("not a url", "pw"));
  ::unsetenv("http_proxy");
  EXPECT_TRUE(child.child.kill());
  EXPECT_EQ(termination(collect(rt, child.events)), (TerminatedPayload{0, std::nullopt}));
}

TEST_F(LocalServerTest, ASidecarPrintingInALoopTakesOnlyItsShareOfTheLogFile) {
  // A sidecar that prints 4000 lines on both outputs as fast as it can.
  TempDir program;
  write_file(program.path() / "halvi-cli-x86_64-unknown-linux-gnu",
             "#!/bin/sh\n"
             "i=0\n"
             "while [ $i -lt 2000 ]; do\n"
             "  echo \"INFO out $i of a sidecar printing in a loop\"\n"
             "  echo \"WARN err $i of a sidecar printing in a loop\" >&2\n"
             "  i=$((i+1))\n"
             "done\n",
             FileMode::Executable);
  options.launch.program_dir = program.path();
  // A line such as "INFO out 0 of a sidecar printing in a loop" has 42 bytes and costs 106 with
  // the overhead, so about 300 of the 4000 lines fit into these 32768 bytes.
  options.log_budget = 32 * 1024;
  log::Capture logs;
  // serve starts no health task, so the port is not probed and any number will do.
  auto served = serve(*app, "127.0.0.1", 1, "pw", options);
  ASSERT_TRUE(served) << served.error();

  struct Tally {
    std::size_t lines = 0, filed_lines = 0, filed_bytes = 0, notes = 0;
    std::uint64_t reported = 0;
  };
  auto tally = [&] {
    Tally t;
    for (auto& r : logs.records()) {
      if (r.span != "sidecar") continue;
      const bool filed = r.destination == log::Destination::Everywhere;
      if (r.message.find(" of a sidecar printing in a loop") != std::string::npos) {
        ++t.lines;
        // Counts a line the way admit does, so the sum can be compared with the budget.
        if (filed) ++t.filed_lines, t.filed_bytes += r.message.size() + SidecarLogBudget::LINE_OVERHEAD;
      } else if (r.message.starts_with("Sidecar lines left out of the log file")) {
        ++t.notes;
        // There can be two notes, one at the exit and one when the events end, and each counts
        // just the lines since the one before, so their numbers are added up.
        for (auto& [k, v] : r.fields)
          if (k == "lines") t.reported += std::stoull(v);
      }
    }
    return t;
  };
  Tally t;
  // The log task is still running when serve returns. Both sums must reach 4000, because the last
  // lines may be recorded before the note that counts them.
  halvi::testing::wait_until(
      [&] {
        t = tally();
        return t.lines == 4000 && t.filed_lines + t.reported == 4000;
      },
      LIMIT);
  EXPECT_EQ(t.lines, 4000u) << "every line still reaches standard error";
  EXPECT_LE(t.filed_bytes, options.log_budget);
  EXPECT_GT(t.filed_lines, 100u) << "the budget is used, not refused";
  EXPECT_EQ(t.filed_lines + t.reported, 4000u) << "the file is told how many lines it did not get";
  EXPECT_GE(t.notes, 1u);
  EXPECT_LE(t.notes, 2u) << "one note per end, not one per line";
  EXPECT_TRUE(logs.contains("Sidecar output passed its share of the log file"));
}

}  // namespace
}  // namespace halvi::sidecar

// The small pure parts: migration lines, log levels, texts, port, paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/utf8.hpp"
#include "platform/command_registry.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/line_splitter.hpp"
#include "sidecar/local_server.hpp"
#include "sidecar/server_state.hpp"
#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;

// Sets or unsets one environment variable for the length of a scope. The destructor restores the
// earlier state, including the variable having been absent.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Covers the three outcomes of parse_migration_line: an event, a progress line without an event,
// and a line that is left to the log.
TEST(MigrationLines, ProgressValuesAndWhatIsSwallowed) {
  using P = SqliteMigrationProgress;
  struct Case {
    const char* line;
    // True for any line that starts with the exact prefix, even when its value does not read, as
    // with 256 or DONE. Leading text or a single leading space makes it false.
    bool swallowed;
    std::optional<P> event;
  } cases[] = {
      {"sqlite-migration:0", true, P::in_progress(0)},     {"sqlite-migration:100", true, P::in_progress(100)},
      {"sqlite-migration:255", true, P::in_progress(255)}, {"sqlite-migration:+7", true, P::in_progress(7)},
      {"sqlite-migration: 42 ", true, P::in_progress(42)}, {"sqlite-migration:007", true, P::in_progress(7)},
      {"sqlite-migration:done", true, P::done()},          {"sqlite-migration:-1", true, std::nullopt},
      {"sqlite-migration:256", true, std::nullopt},        {"sqlite-migration:DONE", true, std::nullopt},
      {"sqlite-migration:", true, std::nullopt},           {"sqlite-migration:12.5", true, std::nullopt},
      {"sqlite-migration:abc", true, std::nullopt},        {" sqlite-migration:5", false, std::nullopt},
      {"sqlite-migration 5", false, std::nullopt},         {"INFO sqlite-migration:5", false, std::nullopt},
  };
  for (auto& c : cases) {
    auto parsed = parse_migration_line(c.line);
    EXPECT_EQ(parsed.has_value(), c.swallowed) << c.line;
    // A line that is not swallowed has no event to compare.
    if (parsed) {
      EXPECT_EQ(parsed->event, c.event) << c.line;
    }
  }
}

TEST(MigrationLines, EventJsonBothWays) {
  EXPECT_EQ(Json(SqliteMigrationProgress::in_progress(42)).dump(), R"({"type":"InProgress","value":42})");
  EXPECT_EQ(Json(SqliteMigrationProgress::done()).dump(), R"({"type":"Done"})");
  // Member order does not matter and unknown members such as x are ignored.
  EXPECT_EQ(Json::parse(R"({"value":7,"x":1,"type":"InProgress"})").get<SqliteMigrationProgress>(),
            SqliteMigrationProgress::in_progress(7));
  try {
    (void)Json::parse(R"({"type":"Later"})").get<SqliteMigrationProgress>();
    // Reached only if the unknown tag was accepted.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown variant `Later`, expected `InProgress` or `Done`");
  }
  // 300 does not fit the 8-bit value and must be refused, not wrapped to 44.
  EXPECT_THROW((void)Json::parse(R"({"type":"InProgress","value":300})").get<SqliteMigrationProgress>(),
               std::invalid_argument);
}

// The done line arrives on stderr and still ends the filtering of stdout, since both outputs share
// one flag. Of the four events, two are emitted and the last two pass as output.
TEST(MigrationFilter, DoneTurnsLaterProgressLinesIntoOrdinaryOutput) {
  Runtime rt{2, 1};
  App app("test.app", {}, rt);
  std::vector<Json> emitted;
  app.listen(SQLITE_MIGRATION_PROGRESS, [&](const Json& p) { emitted.push_back(p); });
  auto [tx, stream] = make_event_channel();
  auto filtered = logs_middleware(app, std::move(stream));
  // The sender is a parameter and not a capture, so the coroutine's own frame keeps it alive
  // across each suspension.
  auto feed = [](EventSender tx) -> asio::awaitable<void> {
    std::vector<CommandEvent> events = {Stdout{"sqlite-migration:10"}, Stderr{"sqlite-migration:done"},
                                        Stdout{"sqlite-migration:60"}, Stdout{"plain"}};
    for (auto& e : events) co_await tx.send(std::move(e));
  };
  asio::co_spawn(rt.io(), feed(std::move(tx)), asio::detached);
  auto passed = collect(rt, filtered);
  EXPECT_THAT(lines_of(passed, Lines::Stdout), ::testing::ElementsAre("sqlite-migration:60", "plain"));
  // The listener must not have seen 60, which came after the done line.
  EXPECT_EQ(emitted,
            (std::vector<Json>{Json(SqliteMigrationProgress::in_progress(10)), Json(SqliteMigrationProgress::done())}));
}

// Stdout is logged as Info whatever it says. For stderr, the cases need an upper-case level word
// with a space after it: "ERROR" alone and "error x" both fall back to Warn. DEBUG maps to Info.
TEST(SidecarLog, LevelsFromTheLeadingWord) {
  struct Case {
    CommandEvent event;
    log::Level level;
  } cases[] = {
      {Stdout{"anything"}, log::Level::Info},
      {Stderr{"   ERROR boom"}, log::Level::Error},
      {Stderr{"ERROR"}, log::Level::Warn},
      {Stderr{"error x"}, log::Level::Warn},
      {Stderr{"INFO "}, log::Level::Info},
      {Stderr{"DEBUG detail"}, log::Level::Info},
      {Stderr{""}, log::Level::Warn},
      {Stderr{"\xE2\x80\x83INFO wide space"}, log::Level::Info},
      {Error{"Bad file descriptor"}, log::Level::Error},
  };
  for (auto& c : cases) {
    auto r = sidecar_log_record(c.event);
    EXPECT_EQ(r.level, c.level) << r.message;
    EXPECT_EQ(r.span, "sidecar");
    EXPECT_EQ(r.target, "halvi_lib::cli");
  }
  // Leading spaces are skipped to find the level but stay in the logged message.
  EXPECT_EQ(sidecar_log_record(Stderr{"   ERROR boom"}).message, "   ERROR boom");
  // A process ended by a signal has no exit code, and both fields are written out even when one is
  // empty.
  auto t = sidecar_log_record(Terminated{{std::nullopt, 9}});
  EXPECT_EQ(t.message, "Sidecar terminated");
  EXPECT_EQ(t.fields, (log::Fields{{"code", "None"}, {"signal", "Some(9)"}}));
}

TEST(Texts, DurationsUtf8AndLines) {
  EXPECT_EQ(short_duration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(300)), "300ms");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(1500)), "1.5s");
  // The literals are split before each b because b is a hex digit and would otherwise join the
  // preceding escape. A cut-off four-byte character becomes one replacement character, while each
  // of the three bytes of an encoded surrogate becomes its own.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98"
                       "b\xC3\xA9\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  LineSplitter s(4);
  // The limit is 4 bytes. The carriage return is held back, as the line feed that completes the
  // ending only comes with the next feed.
  EXPECT_EQ(s.feed("ab\r"), std::vector<std::string>{});
  // An over-long line is cut between characters, never inside one.
  EXPECT_EQ(s.feed("\nxyz\xC3\xA9"), (std::vector<std::string>{"ab", "xyz"}));
  // "xyz" and the two-byte character make 5 bytes, one over the limit, so the character waited for
  // the next line and finish hands it out.
  EXPECT_EQ(s.finish(), std::vector<std::string>{"\xC3\xA9"});
}

// Two calls must differ, and the pattern fixes the version digit at 4 and the variant digit at 8,
// 9, a or b.
TEST(Password, VersionFourUuidFromTheRandomSource) {
  auto a = generate_password(), b = generate_password();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// An unusable override is not an error: text that is no number, 0, -1 and 65536, one above the
// 16-bit range, all lead to a chosen free port.
TEST(Port, OverrideOrAFreeLoopbackPort) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> expected;  // nullopt: any free port
  } cases[] = {{"8080", 8080}, {"+8080", 8080}, {"65535", 65535}, {"65536", {}},     {"abc", {}},
               {"", {}},       {"0", {}},       {"-1", {}},       {std::nullopt, {}}};
  for (auto& c : cases) {
    // Built anew for each case, so the previous setting is restored before the next one. The last
    // case unsets the variable, which keeps a value from the surrounding environment out of the
    // test.
    ScopedEnv env("OSTRAPOD_PORT", c.value);
    auto port = get_sidecar_port();
    ASSERT_TRUE(port) << port.error();
    if (c.expected) {
      EXPECT_EQ(port->port, *c.expected);
      EXPECT_EQ(port->source, PortSource::Fixed);
    } else {
      // The number cannot be predicted, so only its being a real port is checked.
      EXPECT_NE(port->port, 0);
      EXPECT_EQ(port->source, PortSource::Chosen);
    }
  }
}

// The order of steps matters: first no state is managed, then the state holds a handle whose
// process has ended, and finally the handle has been taken.
TEST(KillSidecar, TheThreeLogLinesAndAnAlreadyStoppedSidecar) {
  Runtime rt{2, 1};
  App app("test.app", {}, rt);
  log::Capture logs;
  kill_sidecar(app);
  EXPECT_TRUE(logs.contains("Server not running"));

  auto p =
      spawn_process({.argv = {"/bin/sh", "-c", "exit 0"}, .env = current_environment(), .new_process_group = true});
  auto child = supervise(rt, std::move(*p));
  collect(rt, child.events);
  // Without this wait the supervisor might still accept the stop request, and the log would say
  // "Killed server".
  ASSERT_TRUE(child.child.supervisor_end()->wait_for(LIMIT));
  app.manage(std::make_shared<ServerState>(child.child));
  kill_sidecar(app);
  EXPECT_TRUE(logs.contains("Server already stopped"));
  // The capture covers the whole test, so this rules the line out for the first call too.
  EXPECT_FALSE(logs.contains("Killed server"));
  // The call before took the handle, so the state is still managed but empty.
  kill_sidecar(app);
  EXPECT_TRUE(logs.contains("Server state missing"));
}

// A supervisor that is slow to carry out the stop (here: a long grace
// against a sidecar that ignores SIGTERM) does not leave the sidecar running
// past the host's exit.
TEST(KillSidecar, ExitKillsTheGroupWhenTheSupervisorIsLate) {
  Runtime rt{2, 1};
  App app("test.app", {}, rt);
  log::Capture logs;
  // An ignored signal stays ignored in programs the shell starts, so the sleep survives SIGTERM as
  // well.
  auto p = spawn_process({.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 30 & wait; wait"},
                          .env = current_environment(),
                          .new_process_group = true});
  ASSERT_TRUE(p);
  // Read before the process is moved into supervise. The child leads its own group, so its pid is
  // also the group id.
  pid_t pgid = p->pid;
  // The 20 seconds are far beyond the 300 milliseconds the exit waits below, which forces the
  // direct kill of the group.
  auto child = supervise(rt, std::move(*p), {std::chrono::milliseconds(50), std::chrono::seconds(20)});
  // Collecting the events happens on its own thread so that the stop can run on this one at the
  // same time.
  std::thread reader([&] { collect(rt, child.events); });
  app.manage(std::make_shared<ServerState>(child.child));
  // The background sleep is forked after the trap is set.
  ASSERT_TRUE(halvi::testing::wait_until([&] { return group_members(pgid).size() >= 2; }));
  // The supervisor's grace is far from over when the group is gone.
  EXPECT_TRUE(stop_sidecar_at_exit(app, std::chrono::milliseconds(300), std::chrono::seconds(3)));
  // Checks the group and not just the shell, so a surviving sleep would fail the test.
  EXPECT_FALSE(process_group_alive(pgid));
  EXPECT_TRUE(logs.contains("Sidecar still running at exit: killing its group"));
  // The thread refers to rt and child, so it has to finish before they are destroyed.
  reader.join();
}

// Pins the generated TypeScript text, which the page's code depends on for the event and the
// connection data.
TEST(Registry, KillSidecarCommandAndTheProgressEventShape) {
  ipc::CommandRegistry reg;
  register_sidecar_commands(reg);
  EXPECT_TRUE(reg.contains("kill_sidecar"));
  (void)reg.event<SqliteMigrationProgress>(SQLITE_MIGRATION_PROGRESS);
  reg.declare<ServerReadyData>();
  auto ts = reg.bindings_ts();
  EXPECT_THAT(
      ts, ::testing::HasSubstr(
              "export type SqliteMigrationProgress = { type: \"InProgress\"; value: number } | { type: \"Done\" };"));
  EXPECT_THAT(ts, ::testing::HasSubstr("makeEvent<SqliteMigrationProgress>(\"sqlite-migration-progress\")"));
  EXPECT_THAT(ts,
              ::testing::HasSubstr(
                  "export type ServerReadyData = { url: string; username: string | null; password: string | null };"));
  // A missing password is written as null and not left out, in agreement with the declared type
  // above.
  EXPECT_EQ(Json(ServerReadyData{"http://127.0.0.1:1", "halvi", std::nullopt}).dump(),
            R"({"url":"http://127.0.0.1:1","username":"halvi","password":null})");
}

}  // namespace
}  // namespace halvi::sidecar

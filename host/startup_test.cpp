#include "host/startup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "host/testdata/test_support.hpp"
#include "host/window_repair.hpp"
#include "platform/log.hpp"
#include "platform/testing/test_loop.hpp"
#include "project/runtime_store.hpp"
#include "sidecar/migration_progress.hpp"
#include "sidecar/server_state.hpp"
#include "sidecar/test_support.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;

// Gives a health task that has already ended: the shared result is set before the task is made, so
// join() has nothing to wait for. The outcome is nested: the outer result tells whether the task
// itself ran, the inner one what the check found. Here the outer one always succeeds.
sidecar::HealthTask health_with(Result<void> outcome) {
  auto shared = std::make_shared<sidecar::SharedResult<sidecar::HealthTask::Outcome>>();
  shared->set(sidecar::HealthTask::Outcome(std::move(outcome)));
  return sidecar::HealthTask(shared);
}

// Runs loading_task alone. The coroutine returns nothing, so the captured log is what tells the
// ways of ending apart.
struct Loading : ::testing::Test {
  Runtime rt{2, 1};
  log::Capture logs;

  // By default the file is looked for every 20 ms and the wait gives up after 300 ms, which keeps
  // the timeout case short.
  void run(std::shared_ptr<MigrationDone> done, std::function<bool()> exists, Result<void> health,
           LoadingLimits limits = {20ms, 300ms}) {
    auto f =
        asio::co_spawn(rt.io(), loading_task(done, exists, health_with(std::move(health)), limits), asio::use_future);
    // Waiting with a limit first turns a hang into a failure; get() then rethrows whatever escaped
    // the coroutine.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    f.get();
  }
};

// A null signal means that the database was there at the start: loading_task skips the wait and
// never calls the file check.
TEST_F(Loading, DatabasePresentOnlyAwaitsHealth) {
  run(nullptr, [] { return true; }, {});
  EXPECT_TRUE(logs.contains("Sidecar health check OK"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
  EXPECT_FALSE(logs.contains("SQLite file appeared"));
}

// The signal fires before the wait registers its waiter, so that waiter is never called. The
// `fired` flag, read at the top of the loop, is what ends the wait, and it is read before the file
// check.
TEST_F(Loading, MigrationDoneEndsTheWaitSilently) {
  auto done = std::make_shared<MigrationDone>();
  done->fire();
  run(done, [] { return false; }, {});
  EXPECT_FALSE(logs.contains("SQLite file appeared"));
  EXPECT_FALSE(logs.contains("Timed out"));
}

TEST_F(Loading, FileAppearingEndsTheWait) {
  auto done = std::make_shared<MigrationDone>();
  std::atomic<int> looks{0};
  // The first three looks answer false and the fourth true. With 20 ms between looks that is about
  // 60 ms, well inside the 300 ms limit.
  run(done, [&] { return ++looks > 3; }, {});
  EXPECT_TRUE(logs.contains("SQLite file appeared without migration event"));
}

// Both failures must leave the start going: after the timeout loading_task still joins the health
// task, and a failed check ends in a log line, not in an exception that run() would rethrow.
TEST_F(Loading, NothingHappeningTimesOutThenHealthFailureIsOnlyLogged) {
  auto done = std::make_shared<MigrationDone>();
  run(
      done, [] { return false; }, fail("Sidecar exited before becoming healthy"));
  EXPECT_TRUE(logs.contains("Timed out waiting for SQLite file, continuing startup"));
  EXPECT_TRUE(logs.contains("Sidecar health check failed: Sidecar exited before becoming healthy"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
}

// The file check occupies the strand while it sleeps, so the cancel posted by fire() can only run
// once the loop has started its timer wait. Cancelled any earlier, the timer would have nothing to
// end and the wake-up would be lost.
TEST_F(Loading, ASignalFiredAsTheWaitBeginsEndsItAtOnce) {
  auto done = std::make_shared<MigrationDone>();
  // Fired between the loop's check and its wait, with time for another
  // worker to deliver the wake-up before the wait has started.
  auto exists = [done] {
    done->fire();
    std::this_thread::sleep_for(50ms);
    return false;
  };
  // A 30 s poll and a 30 s limit both lie beyond the 5 s that run() allows, so only the signal can
  // end this wait in time.
  run(done, exists, {}, {30s, 30s});
  EXPECT_FALSE(logs.contains("Timed out"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
}

// The second Done finds `fired` set and returns from fire() early, so the waiter runs once. A
// payload that cannot be converted is logged before the phase is touched, which is why the version
// stays the same.
TEST(MigrationListener, EveryEventMovesToSqliteWaitingAndDoneFiresOnce) {
  log::Capture logs;
  PhaseChannel phases(InitStep{InitStep::Phase::ServerWaiting});
  MigrationDone done;
  int fired = 0;
  done.waiters.push_back([&] { ++fired; });
  migration_progress_listener(Json{{"type", "InProgress"}, {"value", 40u}}, phases, &done);
  EXPECT_EQ(phases.borrow().first.phase, InitStep::Phase::SqliteWaiting);
  migration_progress_listener(Json{{"type", "Done"}}, phases, &done);
  migration_progress_listener(Json{{"type", "Done"}}, phases, &done);
  EXPECT_EQ(fired, 1);
  auto before = phases.borrow().second;
  migration_progress_listener(Json{{"type", "Sideways"}}, phases, &done);
  EXPECT_EQ(phases.borrow().second, before);
  EXPECT_TRUE(logs.contains("Failed to deserialize event payload"));
}

TEST(MigrationListener, AMigrationLineAfterDoneLeavesThePhaseDone) {
  PhaseChannel phases(InitStep{InitStep::Phase::ServerWaiting});
  MigrationDone done;
  migration_progress_listener(Json{{"type", "Done"}}, phases, &done);
  phases.send(InitStep{InitStep::Phase::Done});
  auto version = phases.borrow().second;
  // Done is tried as well as InProgress, because the listener updates the phase before it looks at
  // the kind of event; either line could otherwise overwrite the final phase.
  for (auto line : {Json{{"type", "InProgress"}, {"value", 90u}}, Json{{"type", "Done"}}})
    migration_progress_listener(line, phases, &done);
  EXPECT_EQ(phases.borrow().first.phase, InitStep::Phase::Done);
  // Unchanged version: a waiter of the phase is not woken for nothing.
  EXPECT_EQ(phases.borrow().second, version);
}

// Pages calling await_initialization: each call collects the phases sent on
// its channel and its answer.
struct PageCalls {
  testing::CommandHarness h;

  struct Call {
    // Guards both fields below. seen() spins without turning the loop, so phases have to arrive
    // from another thread while the test reads.
    std::mutex m;
    std::vector<std::string> phases;
    std::optional<Result<Json>> answer;
  };

  // The command has to be registered before start() can dispatch it.
  PageCalls() { register_startup_commands(h.reg); }

  // Issues one call and returns without waiting for it. The callbacks share ownership of the Call,
  // so they may still write to it after the test has let go. Each invocation brings its own
  // channel callback, which ignores the channel number, so concurrent calls can all use 7.
  std::shared_ptr<Call> start() {
    auto call = std::make_shared<Call>();
    ipc::Invoke inv{"await_initialization", Json{{"events", Json{{"__channel__", 7u}}}}, "main",
                    [this, call](Result<Json> r) {
                      std::lock_guard lock(call->m);
                      call->answer = std::move(r);
                      // Wakes wait(), which sits in the loop. The loop is shared by all calls of
                      // this harness, so a quit does not tell whose answer came.
                      h.loop.quit();
                    },
                    [call](std::uint64_t, Json step) {
                      std::lock_guard lock(call->m);
                      call->phases.push_back(step.at("phase").get<std::string>());
                    }};
    EXPECT_TRUE(h.reg.dispatch(h.app, std::move(inv)));
    return call;
  }
  bool answered(Call& c) {
    std::lock_guard lock(c.m);
    return c.answer.has_value();
  }
  // Until the call's channel holds `n` phases.
  void seen(Call& c, size_t n) {
    // Gives up after 5 s with a non-fatal failure, so the test goes on and its later checks report
    // as well.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(c.m);
        if (c.phases.size() >= n) return;
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "only " << c.phases.size() << " phases";
  }
  // Checks again after each quit, since another call's answer may have caused it. A failed
  // assertion here leaves only this helper, not the test that called it.
  void wait(Call& c) {
    while (!answered(c)) ASSERT_TRUE(h.loop.run_until_quit(5s));
  }
};

// await_initialization against the managed states the start-up sequence
// registers: each call follows the phases on its channel, then answers the
// connection data; a call after "done" (a reloaded page) gets "done" at once.
struct AwaitInitialization : ::testing::Test, PageCalls {
  std::shared_ptr<PhaseChannel> phases = std::make_shared<PhaseChannel>(InitStep{InitStep::Phase::ServerWaiting});
  // The test plays the sidecar's side: until this promise is set, a call that has followed the
  // phases to "done" still has no data to answer with.
  std::promise<sidecar::ServerReadyData> ready;
  const sidecar::ServerReadyData data{"http://127.0.0.1:4096", "halvi", "pw"};

  // The future is shared because several calls read the same data, and a promise gives out its
  // future only once.
  AwaitInitialization() {
    h.app.manage(std::make_shared<InitState>(InitState{phases}));
    h.app.manage(std::make_shared<sidecar::SidecarReady>(sidecar::SidecarReady{ready.get_future().share()}));
  }
};

TEST_F(AwaitInitialization, ConcurrentCallsFollowThePhasesThenGetTheDataAndLateCallsSeeDone) {
  auto a = start(), b = start();
  // Both calls must have taken the first phase before it changes. The channel keeps just the
  // latest value, so a call that looked late would skip "server_waiting" and the exact list below
  // would not match.
  seen(*a, 1), seen(*b, 1);
  migration_progress_listener(Json{{"type", "InProgress"}, {"value", 10u}}, *phases, nullptr);
  seen(*a, 2), seen(*b, 2);
  EXPECT_FALSE(answered(*a));
  // The data is set first, yet the calls answer only after "done", because the command reads the
  // data once its phase loop has ended.
  ready.set_value(data);
  phases->send(InitStep{InitStep::Phase::Done});
  wait(*a);
  wait(*b);
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->answer);
    EXPECT_TRUE(*c->answer) << c->answer->error();
    EXPECT_EQ(c->phases, (std::vector<std::string>{"server_waiting", "sqlite_waiting", "done"}));
    ASSERT_TRUE(*c->answer);
    EXPECT_EQ(**c->answer, Json(data));
  }
  // A migration line after "done", then a reloaded page's call.
  migration_progress_listener(Json{{"type", "InProgress"}, {"value", 99u}}, *phases, nullptr);
  auto late = start();
  wait(*late);
  EXPECT_EQ(late->phases, std::vector<std::string>{"done"});
  EXPECT_EQ(**late->answer, Json(data));
}

// The whole start-up task with fake outside steps: a sidecar whose health
// the test decides and a window that notes what existed when it was made.
// The page's calls go through the real await_initialization.
struct Initialize : ::testing::Test, PageCalls {
  log::Capture logs;
  // Left unset here, so the loading task stays in join() until a test decides how the check ended.
  std::shared_ptr<sidecar::SharedResult<sidecar::HealthTask::Outcome>> health =
      std::make_shared<sidecar::SharedResult<sidecar::HealthTask::Outcome>>();
  // The fake sidecar's group holds its port unless a test says otherwise.
  std::shared_ptr<sidecar::SharedResult<sidecar::PortCheck>> port = [] {
    auto p = std::make_shared<sidecar::SharedResult<sidecar::PortCheck>>();
    p->set({sidecar::PortCheck::Verdict::Ours, {}, {}});
    return p;
  }();
  std::atomic<int> windows{0};
  std::atomic<bool> states_before_window{false};
  // -1 means that no exit has been asked for; a hook call replaces it with the status.
  std::atomic<int> exit_code{-1};
  std::optional<std::future<void>> task;

  // Records the status and stops the loop, so a test that is turning it notices the exit at once.
  Initialize() {
    h.app.exit_hook = [this](int code) {
      exit_code = code;
      h.loop.quit();
    };
  }
  void TearDown() override {
    // The task ends once it has published "done" (or has given up).
    if (task) {
      // initialize holds a reference to the application in this fixture, so it has to end before
      // the members are destroyed.
      EXPECT_EQ(task->wait_for(10s), std::future_status::ready);
    }
  }

  // An empty file is enough: initialize only asks whether the path exists. With it there, no
  // migration signal is made and loading goes straight to the health check.
  void database_exists() {
    std::filesystem::create_directories(h.data.path() / "halvi");
    testing::write_file(h.data.path() / "halvi" / "halvi.db", "");
  }

  // Steps that all succeed without touching the system; a test replaces the one it wants to fail.
  // The lambdas refer to the fixture, which must therefore outlive the task.
  StartupSteps fakes() {
    StartupSteps steps;
    steps.prepare_files = [](App&) {};
    steps.choose_port = []() -> Result<sidecar::SidecarPort> { return sidecar::SidecarPort{4321}; };
    // Every start hands out the fixture's own health and port results, so a test controls them
    // without knowing when the start happens. With the port confirmed on the first check,
    // settle_port does not ask for another one.
    steps.start_server = [this](App&, const std::string&, std::uint32_t, const std::string&) {
      return Result<sidecar::LocalServer>(
          sidecar::LocalServer{sidecar::CommandChild(std::make_shared<sidecar::detail::KillChannel>(),
                                                     std::make_shared<sidecar::SupervisorEnd>()),
                               sidecar::HealthTask(health, port)});
    };
    steps.create_window = [this](App& app) -> Result<void> {
      // Read at the moment the window is made, since a page could call commands from then on;
      // initialize has to register all four states earlier.
      states_before_window = app.try_state<InitState>() && app.try_state<sidecar::SidecarReady>() &&
                             app.try_state<sidecar::ServerState>() && app.try_state<project::ProjectRuntimeStore>();
      ++windows;
      h.loop.quit();
      return {};
    };
    // 5 s leaves a test time to send its migration events before the wait for the database would
    // end by itself.
    steps.loading = {20ms, 5s};
    return steps;
  }
  // Only starts the task. It hands the window's creation to the main thread and waits for it, so
  // the test must turn the loop, as until_window() does, or the task gets no further.
  void run(StartupSteps steps) {
    task = asio::co_spawn(h.rt.io(), initialize(h.app, std::move(steps)), asio::use_future);
  }
  void until_window() {
    while (windows == 0) ASSERT_TRUE(h.loop.run_until_quit(5s));
  }
};

// Ends in "done" with the connection data whatever the health check said;
// concurrent calls see the same, a late one only "done".
struct InitializeHealth : Initialize,
                          ::testing::WithParamInterface<std::pair<sidecar::HealthTask::Outcome, const char*>> {};

TEST_P(InitializeHealth, PhasesThenTheDataOnceTheHealthCheckHasEnded) {
  auto [outcome, logged] = GetParam();
  database_exists();
  run(fakes());
  until_window();
  EXPECT_TRUE(states_before_window) << "every state a command needs exists before the window";
  auto a = start(), b = start();
  seen(*a, 1), seen(*b, 1);
  // The port is confirmed from the start, so the connection data may be ready by now; the phase,
  // still short of "done", is what holds the answer back.
  EXPECT_FALSE(answered(*a)) << "no answer before the health check has ended";
  health->set(outcome);
  wait(*a);
  wait(*b);
  // Started after both answers, so the phase is already final and this call takes the path of a
  // reloaded page.
  auto late = start();
  wait(*late);

  // The form of a random (version 4) UUID: the third group begins with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Json data;
  for (auto* c : {a.get(), b.get(), late.get()}) {
    ASSERT_TRUE(c->answer);
    ASSERT_TRUE(*c->answer) << c->answer->error();
    // The first answer becomes the reference that the other calls are compared with.
    if (data.is_null()) data = **c->answer;
    EXPECT_EQ(**c->answer, data) << "every call gets the same data";
  }
  // No "sqlite_waiting" in between: with the database present, initialize does not listen for
  // migration events.
  EXPECT_EQ(a->phases, (std::vector<std::string>{"server_waiting", "done"}));
  EXPECT_EQ(b->phases, a->phases);
  EXPECT_EQ(late->phases, std::vector<std::string>{"done"});
  EXPECT_EQ(data.at("url"), "http://127.0.0.1:4321");
  EXPECT_EQ(data.at("username"), "halvi");
  EXPECT_TRUE(std::regex_match(data.at("password").get<std::string>(), uuid)) << data.dump();
  EXPECT_EQ(windows, 1);
  // A failed health check is logged but does not end the process.
  EXPECT_EQ(exit_code, -1);
  EXPECT_TRUE(logs.contains(logged));
  EXPECT_FALSE(logs.contains("Sqlite file not found")) << "an existing database is not waited for";
  EXPECT_TRUE(logs.contains("Loading done, completing initialisation"));
}

// One row for each branch at the end of loading_task: a good check, a check that found a fault
// (inner failure), and a task that did not finish its work (outer failure). The last two differ in
// the log by the word "task".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InitializeHealth,
    ::testing::Values(
        std::pair{sidecar::HealthTask::Outcome(Result<void>{}), "Sidecar health check OK"},
        std::pair{sidecar::HealthTask::Outcome(Result<void>(fail("Sidecar exited before becoming healthy"))),
                  "Sidecar health check failed: Sidecar exited before becoming healthy"},
        std::pair{sidecar::HealthTask::Outcome(fail("cancelled")), "Sidecar health check task failed: cancelled"}));

// No database file is ever created here, so within the 5 s limit the Done event alone can end the
// wait.
TEST_F(Initialize, AMissingDatabaseHoldsDoneUntilTheMigrationEnds) {
  run(fakes());
  until_window();
  auto call = start();
  seen(*call, 1);
  // The health result is in before the migration ends, which shows that loading waits for both and
  // not for whichever comes first.
  health->set(Result<void>{});
  // The listener exists by now: initialize registers it before it starts the sidecar, and the
  // window that until_window() saw comes later still.
  h.app.emit(sidecar::SQLITE_MIGRATION_PROGRESS, Json{{"type", "InProgress"}, {"value", 50u}});
  seen(*call, 2);
  EXPECT_FALSE(answered(*call)) << "the migration has not ended";
  h.app.emit(sidecar::SQLITE_MIGRATION_PROGRESS, Json{{"type", "Done"}});
  wait(*call);
  // The done event moves to sqlite-waiting as well; the page may see that
  // once more before "done".
  ASSERT_GE(call->phases.size(), 3u);
  EXPECT_EQ(call->phases.front(), "server_waiting");
  EXPECT_EQ(call->phases.back(), "done");
  // Checks everything between the first and the last entry: index 1 for three phases, 1 and 2 for
  // four.
  for (size_t i = 1; i + 1 < call->phases.size(); ++i) EXPECT_EQ(call->phases[i], "sqlite_waiting");
  EXPECT_FALSE(logs.contains("SQLite file appeared without migration event"));
  EXPECT_FALSE(logs.contains("Timed out waiting for SQLite file"));
}

// A required step that fails ends the process through the ordinary exit
// with status 101; nothing after it runs.
TEST_F(Initialize, ARequiredStepThatFailsExitsWith101) {
  // Set up front, because in the window case the loading task has already been spawned when the
  // failure comes, and it joins this result.
  health->set(Result<void>{});
  // Each case breaks a single step of the working fakes, so the steps before it succeed and the
  // failure is reached in its proper place.
  struct Case {
    const char* name;
    std::function<void(StartupSteps&)> break_it;
    const char* logged;
  } cases[] = {
      {"port",
       [](StartupSteps& s) {
         s.choose_port = []() -> Result<sidecar::SidecarPort> {
           return fail("Failed to bind to find free port: Address already in use");
         };
       },
       "Failed to bind to find free port: Address already in use"},
      {"sidecar",
       [](StartupSteps& s) {
         s.start_server = [](App&, const std::string&, std::uint32_t,
                             const std::string&) -> Result<sidecar::LocalServer> {
           return fail("Failed to spawn CLI: No such file or directory");
         };
       },
       "Failed to spawn CLI: No such file or directory"},
      {"window", [](StartupSteps& s) { s.create_window = [](App&) -> Result<void> { return fail("no display"); }; },
       "Failed to create main window: no display"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageCalls fresh;  // a fresh application for each case
    // A capture for each case, so that a message logged by an earlier one cannot satisfy the
    // checks of the next.
    log::Capture case_logs;
    std::atomic<int> code{-1};
    fresh.h.app.exit_hook = [&](int status) {
      code = status;
      fresh.h.loop.quit();
    };
    auto steps = fakes();
    c.break_it(steps);
    auto done = asio::co_spawn(fresh.h.rt.io(), initialize(fresh.h.app, std::move(steps)), asio::use_future);
    while (code == -1) ASSERT_TRUE(fresh.h.loop.run_until_quit(5s));
    // With the hook in place the exit request returns to initialize, which must then finish by
    // itself instead of carrying on.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(code, 101);
    // The counter belongs to the fixture and is shared by the cases. The first two end before the
    // window step, and the third replaces the step that counts.
    EXPECT_EQ(windows, 0);
    EXPECT_TRUE(case_logs.contains(c.logged));
    EXPECT_FALSE(case_logs.contains("Loading done"));
  }
}

// Followers may miss a phase in the middle but never the last one. With two quick sends, a
// follower sees either all three phases or just the first and the last.
TEST(Watch, QuickChangesCoalesceAndWaitersSeeTheLatest) {
  Runtime rt{2, 1};
  PhaseChannel phases(InitStep{InitStep::Phase::ServerWaiting});
  auto seen = std::make_shared<std::vector<InitStep::Phase>>();
  std::atomic<int> started{0};
  // The coroutine reaches `phases` and `started` through this lambda object, so the lambda has to
  // stay alive until every follower has ended. `out` is passed by value and lives in the coroutine
  // itself.
  auto follower = [&](std::shared_ptr<std::vector<InitStep::Phase>> out) -> asio::awaitable<void> {
    auto [v, ver] = phases.borrow();
    for (;;) {
      out->push_back(v.phase);
      // Counted on the first look only, so 2 means that both followers hold the starting phase.
      if (out->size() == 1) ++started;
      if (v.phase == InitStep::Phase::Done) break;
      // Waits relative to the version just read, so a change made between borrow() and this line
      // still wakes the follower.
      co_await phases.changed(ver);
      std::tie(v, ver) = phases.borrow();
    }
  };
  auto a = asio::co_spawn(rt.io(), follower(seen), asio::use_future);
  auto other = std::make_shared<std::vector<InitStep::Phase>>();
  auto b = asio::co_spawn(rt.io(), follower(other), asio::use_future);
  // Both followers look before anything changes.
  for (auto limit = std::chrono::steady_clock::now() + 5s; started < 2 && std::chrono::steady_clock::now() < limit;)
    std::this_thread::yield();
  phases.send(InitStep{InitStep::Phase::SqliteWaiting});
  phases.send(InitStep{InitStep::Phase::Done});
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  for (auto* s : {seen.get(), other.get()}) {
    EXPECT_EQ(s->front(), InitStep::Phase::ServerWaiting);
    EXPECT_EQ(s->back(), InitStep::Phase::Done);
    EXPECT_LE(s->size(), 3u);
  }
  // A late follower gets just the done phase.
  auto late = std::make_shared<std::vector<InitStep::Phase>>();
  auto c = asio::co_spawn(rt.io(), follower(late), asio::use_future);
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*late, std::vector<InitStep::Phase>{InitStep::Phase::Done});
}

// Repair is for a known size that is too small in a window known to be in its normal mode. The
// width limit lies between 319, which is repaired, and 320, which is kept at the same height. The
// 100 by 100 rows would be small enough, so there it is the mode alone that prevents the repair.
TEST(WindowRepair, Table) {
  struct Case {
    std::optional<PhysicalSize> size;
    WindowMode mode;
    bool repair;
  };
  // All three flags are known to be false, which differs from an empty WindowMode, where nothing
  // is known.
  WindowMode normal{false, false, false};
  Case cases[] = {
      {PhysicalSize{200, 700}, normal, true},
      {PhysicalSize{319, 240}, normal, true},
      {PhysicalSize{320, 240}, normal, false},
      {PhysicalSize{1920, 1080}, normal, false},
      {PhysicalSize{100, 100}, {true, false, false}, false},
      {PhysicalSize{100, 100}, {false, true, false}, false},
      {PhysicalSize{100, 100}, {false, false, true}, false},
      {PhysicalSize{100, 100}, WindowMode{}, false},  // mode query failed
      {std::nullopt, normal, false},                  // size query failed
  };
  for (auto& c : cases) EXPECT_EQ(needs_repair(c.size, c.mode), c.repair);
}

namespace port_rows {

// A program of the test's own listening on the loopback: it answers every
// request 200 and notes whether one carried credentials.
class ForeignListener {
 public:
  // Close-on-exec keeps the socket out of the sidecar processes the test starts; an inherited copy
  // would keep the port held by them too. Port 0 lets the kernel choose, and getsockname reads the
  // choice back. A failed bind does not throw but shows in bound().
  explicit ForeignListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the flags that serve() uses are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before the members go, so the descriptor is not closed under the thread. An idle thread
  // notices the flag within one 20 ms poll.
  ~ForeignListener() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  bool got_credentials() const { return credentials_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout returns here to look at `stop_` again; blocking in accept would leave the
      // destructor waiting for a client.
      if (::poll(&p, 1, 20) <= 0) continue;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so the whole text so far is searched for the blank line
      // that ends the headers. End of stream or an error stops the reading too.
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::read(c.get(), buf, sizeof buf)) > 0;)
        request.append(buf, static_cast<std::size_t>(n));
      // Header names are case-insensitive in HTTP, so the search below works on lower case.
      std::transform(request.begin(), request.end(), request.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      if (request.find("authorization:") != std::string::npos) credentials_ = true;
      // A plain success, so a host that judged the server by its answer alone would take this
      // listener for its own sidecar. The write leaves out the literal's closing NUL.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c.get(), answer, sizeof answer - 1);
    }
  }
  UniqueFd fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, credentials_{false};
  std::thread thread_;
};

// The temporary listener closes at the end of the expression, so the number returned is free again
// and can be bound by the test or the sidecar.
std::uint16_t free_port() { return ForeignListener(0).port(); }

// The real port choice and the real sidecar (the stand-in, slow to bind
// until the test lets it) beside a listener of someone else's.
struct Row {
  const char* name;
  bool fixed;              // OSTRAPOD_PORT names the port
  bool taken_before;       // someone listens there before the start
  bool taken_in_the_race;  // someone takes it after the sidecar started, before it binds
};

class SidecarPortStart : public ::testing::TestWithParam<Row> {};

// Runs initialize with a real child process and decides who gets the port. A fixed port held by
// the test must end the start with 101 and no URL; a chosen one must be given up for another. In
// no row may the competing listener receive credentials.
TEST_P(SidecarPortStart, NoCredentialAndNoUrlForAListenerOfSomeoneElse) {
  const Row row = GetParam();
  PageCalls page;
  log::Capture logs;
  std::atomic<int> code{-1};
  std::atomic<int> windows{0};
  page.h.app.exit_hook = [&](int status) {
    code = status;
    page.h.loop.quit();
  };
  sidecar::testing::TempDir t;
  const auto hold = t.path() / "bind";
  std::optional<ForeignListener> foreign;
  std::uint16_t fixed_port = row.fixed ? free_port() : 0;
  // The rows combine this only with a fixed port, so the number is not 0 here.
  if (row.taken_before) foreign.emplace(fixed_port);
  // The variable belongs to the whole test process and is put back at the end. The value is
  // copied, because changing the environment can invalidate the pointer from getenv.
  std::optional<std::string> old_env;
  if (const char* v = std::getenv(sidecar::PORT_VARIABLE)) old_env = v;
  if (row.fixed)
    ::setenv(sidecar::PORT_VARIABLE, std::to_string(fixed_port).c_str(), 1);
  else
    ::unsetenv(sidecar::PORT_VARIABLE);

  // start_server is called from the start-up task while the test thread reads the list.
  std::mutex m;
  std::vector<std::uint16_t> started;
  StartupSteps steps;
  steps.prepare_files = [](App&) {};
  steps.choose_port = [] { return sidecar::get_sidecar_port(); };
  steps.start_server = [&](App& app, const std::string& hostname, std::uint32_t port, const std::string& password) {
    sidecar::SidecarOptions options;
    options.launch.host_env = EnvMap{{"HOME", t.path().string()},
                                     {"PATH", "/usr/bin:/bin"},
                                     {"SHELL", "/bin/sh"},
                                     {"STANDIN_MIGRATION", "never"},
                                     {"STANDIN_BIND_HOLD", hold.string()}};
    options.launch.program_dir = sidecar::testing::standin_dir();
    options.launch.skills_sources = std::vector<std::filesystem::path>{};
    options.health = {std::chrono::milliseconds(8000), std::chrono::milliseconds(20)};
    auto server = sidecar::spawn_local_server(app, hostname, port, password, options);
    // Taken after the spawn, so a port in `started` means that the start has already returned. It
    // is recorded whether or not the start succeeded.
    std::lock_guard lock(m);
    started.push_back(static_cast<std::uint16_t>(port));
    return server;
  };
  steps.create_window = [&](App&) -> Result<void> {
    ++windows;
    page.h.loop.quit();
    return {};
  };
  steps.loading = {20ms, 5s};
  // The database is there beforehand, which keeps the migration wait out of these rows.
  std::filesystem::create_directories(page.h.data.path() / "halvi");
  testing::write_file(page.h.data.path() / "halvi" / "halvi.db", "");
  auto task = asio::co_spawn(page.h.rt.io(), initialize(page.h.app, std::move(steps)), asio::use_future);

  auto starts = [&] {
    std::lock_guard lock(m);
    return started;
  };
  // Looks at the condition first, then turns the loop for up to 20 ms at a time, because the
  // window step runs on this thread. Answers false after 10 s, so that the caller's assertion
  // names the place.
  auto until = [&](auto condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !condition();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      page.h.loop.run_until_quit(20ms);
    }
    return true;
  };
  if (row.taken_in_the_race) {
    // An exit ends the wait as well; the next assertion then reports it without spending the full
    // 10 s.
    ASSERT_TRUE(until([&] { return !starts().empty() || code != -1; }));
    ASSERT_FALSE(starts().empty()) << "the sidecar was started";
    // Takes the very port the held sidecar was told to use. For a chosen port the host must then
    // start a second sidecar elsewhere; for a fixed one it must exit.
    foreign.emplace(starts().front());
    // Held until the host has given up on that port, so the sidecar cannot
    // end first and hide who took it.
    ASSERT_TRUE(until([&] { return starts().size() > 1 || code != -1; }));
  }
  if (foreign) {
    // Without the port really held, the row would prove nothing.
    EXPECT_TRUE(foreign->bound());
  }
  testing::write_file(hold, "");

  const bool must_fail = row.fixed && (row.taken_before || row.taken_in_the_race);
  if (must_fail) {
    ASSERT_TRUE(until([&] { return code != -1; }));
    EXPECT_EQ(code, 101);
    // The listener lives in the test process, so the holder named in the message is the test
    // itself.
    EXPECT_TRUE(logs.contains("Failed to use port " + std::to_string(fixed_port) +
                              " from OSTRAPOD_PORT: it is held by process " + std::to_string(::getpid())))
        << row.name;
    // The page's only way to the URL holds none.
    if (auto ready = page.h.app.try_state<sidecar::SidecarReady>()) {
      // The state is registered only after a sidecar was started, hence the condition. The
      // exception is set before the exit is requested, so the future does not stay pending.
      ASSERT_EQ(ready->data.wait_for(5s), std::future_status::ready);
      EXPECT_THROW(ready->data.get(), std::runtime_error) << row.name;
    }
  } else {
    ASSERT_TRUE(until([&] { return windows > 0 || code != -1; }));
    EXPECT_EQ(code, -1) << row.name;
    // The window may appear before the port is settled, so the URL is taken from a page call,
    // which answers only when loading is over.
    auto call = page.start();
    page.wait(*call);
    ASSERT_TRUE(*call->answer) << call->answer->error();
    auto ports = starts();
    ASSERT_FALSE(ports.empty());
    // The last start is the one that kept its port. If the first lost its port to the listener,
    // the list holds two entries and the URL must carry the second.
    EXPECT_EQ((**call->answer).at("url"), "http://127.0.0.1:" + std::to_string(ports.back()));
    if (foreign) {
      EXPECT_NE(ports.back(), foreign->port()) << "moved on to a port of its own";
    }
    if (row.fixed) {
      // A fixed port is never exchanged for another, so there is exactly one start.
      EXPECT_EQ(ports, std::vector<std::uint16_t>{fixed_port});
    }
    EXPECT_TRUE(logs.contains("Sidecar health check OK")) << row.name;
  }
  if (foreign) {
    EXPECT_FALSE(foreign->got_credentials()) << row.name;
  }
  // Ends the child before the test waits for the task. The steps refer to local variables of this
  // test, so the task has to be over before they go out of scope.
  EXPECT_TRUE(sidecar::stop_sidecar_at_exit(page.h.app));
  // The task may still wait for its window, made on this thread's loop.
  EXPECT_TRUE(until([&] { return task.wait_for(0s) == std::future_status::ready; }));
  if (old_env)
    ::setenv(sidecar::PORT_VARIABLE, old_env->c_str(), 1);
  else
    ::unsetenv(sidecar::PORT_VARIABLE);
}

// The descriptions contain spaces and commas, which GoogleTest does not accept in test names, so
// the tests are named 0 to 4 by index. A chosen port has no "held before" row, because the test
// learns its number only once the sidecar has been started.
INSTANTIATE_TEST_SUITE_P(Rows, SidecarPortStart,
                         ::testing::Values(Row{"fixed, free", true, false, false},
                                           Row{"fixed, held before the start", true, true, false},
                                           Row{"fixed, taken while the sidecar binds late", true, false, true},
                                           Row{"chosen, free", false, false, false},
                                           Row{"chosen, taken while the sidecar binds late", false, false, true}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace port_rows

}  // namespace
}  // namespace halvi

#include "host/startup.hpp"

#include <gtest/gtest.h>

#include "host/testdata/test_support.hpp"
#include "host/window_repair.hpp"
#include "platform/log.hpp"
#include "platform/testing/test_loop.hpp"
#include "sidecar/migration_progress.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;

sidecar::HealthTask health_with(Result<void> outcome) {
  auto shared = std::make_shared<sidecar::SharedResult<sidecar::HealthTask::Outcome>>();
  shared->set(sidecar::HealthTask::Outcome(std::move(outcome)));
  return sidecar::HealthTask(shared);
}

struct Loading : ::testing::Test {
  Runtime rt{2, 1};
  log::Capture logs;

  void run(std::shared_ptr<MigrationDone> done, std::function<bool()> exists, Result<void> health,
           LoadingLimits limits = {20ms, 300ms}) {
    auto f =
        asio::co_spawn(rt.io(), loading_task(done, exists, health_with(std::move(health)), limits), asio::use_future);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    f.get();
  }
};

TEST_F(Loading, DatabasePresentOnlyAwaitsHealth) {
  run(nullptr, [] { return true; }, {});
  EXPECT_TRUE(logs.contains("Sidecar health check OK"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
  EXPECT_FALSE(logs.contains("SQLite file appeared"));
}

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
  run(done, [&] { return ++looks > 3; }, {});
  EXPECT_TRUE(logs.contains("SQLite file appeared without migration event"));
}

TEST_F(Loading, NothingHappeningTimesOutThenHealthFailureIsOnlyLogged) {
  auto done = std::make_shared<MigrationDone>();
  run(
      done, [] { return false; }, fail("Sidecar exited before becoming healthy"));
  EXPECT_TRUE(logs.contains("Timed out waiting for SQLite file, continuing startup"));
  EXPECT_TRUE(logs.contains("Sidecar health check failed: Sidecar exited before becoming healthy"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
}

TEST_F(Loading, ASignalFiredAsTheWaitBeginsEndsItAtOnce) {
  auto done = std::make_shared<MigrationDone>();
  // Fired between the loop's check and its wait, with time for another
  // worker to deliver the wake-up before the wait has started.
  auto exists = [done] {
    done->fire();
    std::this_thread::sleep_for(50ms);
    return false;
  };
  run(done, exists, {}, {30s, 30s});
  EXPECT_FALSE(logs.contains("Timed out"));
  EXPECT_TRUE(logs.contains("Loading task finished"));
}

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
  for (auto line : {Json{{"type", "InProgress"}, {"value", 90u}}, Json{{"type", "Done"}}})
    migration_progress_listener(line, phases, &done);
  EXPECT_EQ(phases.borrow().first.phase, InitStep::Phase::Done);
  // Unchanged version: a waiter of the phase is not woken for nothing.
  EXPECT_EQ(phases.borrow().second, version);
}

// await_initialization against the managed states the start-up sequence
// registers: each call follows the phases on its channel, then answers the
// connection data; a call after "done" (a reloaded page) gets "done" at once.
struct AwaitInitialization : ::testing::Test {
  testing::CommandHarness h;
  std::shared_ptr<PhaseChannel> phases = std::make_shared<PhaseChannel>(InitStep{InitStep::Phase::ServerWaiting});
  std::promise<sidecar::ServerReadyData> ready;
  const sidecar::ServerReadyData data{"http://127.0.0.1:4096", "halvi", "pw"};

  struct Call {
    std::mutex m;
    std::vector<std::string> phases;
    std::optional<Result<Json>> answer;
  };

  AwaitInitialization() {
    register_startup_commands(h.reg);
    h.app.manage(std::make_shared<InitState>(InitState{phases}));
    h.app.manage(std::make_shared<sidecar::SidecarReady>(sidecar::SidecarReady{ready.get_future().share()}));
  }

  std::shared_ptr<Call> start() {
    auto call = std::make_shared<Call>();
    ipc::Invoke inv{"await_initialization", Json{{"events", Json{{"__channel__", 7u}}}}, "main",
                    [this, call](Result<Json> r) {
                      std::lock_guard lock(call->m);
                      call->answer = std::move(r);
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
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(c.m);
        if (c.phases.size() >= n) return;
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "only " << c.phases.size() << " phases";
  }
  void wait(Call& c) {
    while (!answered(c)) ASSERT_TRUE(h.loop.run_until_quit(5s));
  }
};

TEST_F(AwaitInitialization, ConcurrentCallsFollowThePhasesThenGetTheDataAndLateCallsSeeDone) {
  auto a = start(), b = start();
  seen(*a, 1), seen(*b, 1);
  migration_progress_listener(Json{{"type", "InProgress"}, {"value", 10u}}, *phases, nullptr);
  seen(*a, 2), seen(*b, 2);
  EXPECT_FALSE(answered(*a));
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

TEST(Watch, QuickChangesCoalesceAndWaitersSeeTheLatest) {
  Runtime rt{2, 1};
  PhaseChannel phases(InitStep{InitStep::Phase::ServerWaiting});
  auto seen = std::make_shared<std::vector<InitStep::Phase>>();
  std::atomic<int> started{0};
  auto follower = [&](std::shared_ptr<std::vector<InitStep::Phase>> out) -> asio::awaitable<void> {
    auto [v, ver] = phases.borrow();
    for (;;) {
      out->push_back(v.phase);
      if (out->size() == 1) ++started;
      if (v.phase == InitStep::Phase::Done) break;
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

TEST(WindowRepair, Table) {
  struct Case {
    std::optional<PhysicalSize> size;
    WindowMode mode;
    bool repair;
  };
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

}  // namespace
}  // namespace halvi

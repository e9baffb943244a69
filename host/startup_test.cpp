#include "host/startup.hpp"
#include "host/window_repair.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/testing/test_loop.hpp"
#include "sidecar/migration_progress.hpp"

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
    auto f = asio::co_spawn(rt.io(), loading_task(done, exists, health_with(std::move(health)), limits),
                            asio::use_future);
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
  run(done, [] { return false; }, fail("Sidecar exited before becoming healthy"));
  EXPECT_TRUE(logs.contains("Timed out waiting for SQLite file, continuing startup"));
  EXPECT_TRUE(logs.contains("Sidecar health check failed: Sidecar exited before becoming healthy"));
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
      {std::nullopt, normal, false},                 // size query failed
  };
  for (auto& c : cases) EXPECT_EQ(needs_repair(c.size, c.mode), c.repair);
}

}  // namespace
}  // namespace halvi

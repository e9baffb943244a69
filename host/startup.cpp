#include "host/startup.hpp"

#include <future>
#include <random>

#include "base/file_write.hpp"
#include "host/app_setup.hpp"
#include "host/main_window.hpp"
#include "lazy_libs/lazy_libs.hpp"
#include "persistence/startup_repairs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "project/runtime_store.hpp"
#include "sidecar/cli_install.hpp"
#include "sidecar/local_server.hpp"
#include "sidecar/migration_progress.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {

namespace {
constexpr const char* TARGET = "halvi_lib";

// The sidecar is started with the local-data directory as XDG_DATA_HOME, so
// its database lies there; watching the user's own XDG_DATA_HOME would miss
// it and make every start wait out the 4 s limit.
Result<std::filesystem::path> sidecar_db_path(const App& app) {
  auto dir = app.paths().local_data_dir / "halvi";
  if (auto made = create_dir_all(dir, PRIVATE_DIR_MODE); !made)
    return fail("cannot create data directory: " + made.error());
  return dir / "halvi.db";
}

bool db_file_exists(const App& app) {
  auto path = sidecar_db_path(app);
  std::error_code ec;
  return !path || std::filesystem::exists(*path, ec);
}
}  // namespace

void MigrationDone::fire() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(m);
    if (fired) return;
    fired = true;
    wake.swap(waiters);
  }
  for (auto& w : wake) w();
}

void migration_progress_listener(const Json& payload, PhaseChannel& phases, MigrationDone* done) {
  sidecar::SqliteMigrationProgress progress;
  try {
    progress = payload.get<sidecar::SqliteMigrationProgress>();
  } catch (const std::exception& e) {
    log::error(TARGET, std::string("Failed to deserialize event payload: ") + e.what());
    return;
  }
  // "done" is final: a late migration line must not send a page that
  // reloads afterwards back to waiting for good.
  phases.update([](InitStep& step) {
    if (step.phase == InitStep::Phase::Done) return false;
    step.phase = InitStep::Phase::SqliteWaiting;
    return true;
  });
  if (progress.kind == sidecar::SqliteMigrationProgress::Kind::Done && done) done->fire();
}

namespace {

enum class WaitEnd { Migration, File, Timeout };

}  // namespace

// One loop stands for the three waits: it wakes every poll interval, or at
// once when the migration's done signal fires. It runs on a strand of its
// own, where the wake-up is also delivered: a signal fired between the check
// and the wait still ends the wait.
asio::awaitable<WaitEnd> wait_for_database(std::shared_ptr<MigrationDone> migration_done,
                                           std::function<bool()> db_file_exists, LoadingLimits limits) {
  auto strand = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(strand);
  {
    std::lock_guard lock(migration_done->m);
    migration_done->waiters.push_back([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  }
  auto deadline = std::chrono::steady_clock::now() + limits.wait;
  for (;;) {
    bool fired;
    {
      std::lock_guard lock(migration_done->m);
      fired = migration_done->fired;
    }
    if (fired) co_return WaitEnd::Migration;
    if (db_file_exists()) co_return WaitEnd::File;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return WaitEnd::Timeout;
    timer->expires_after(std::min<std::chrono::steady_clock::duration>(limits.file_poll, deadline - now));
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> loading_task(std::shared_ptr<MigrationDone> migration_done, std::function<bool()> db_file_exists,
                                   sidecar::HealthTask health, LoadingLimits limits) {
  if (migration_done) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    WaitEnd end = co_await asio::co_spawn(
        strand, wait_for_database(std::move(migration_done), std::move(db_file_exists), limits), asio::use_awaitable);
    if (end == WaitEnd::File)
      log::info(TARGET, "SQLite file appeared without migration event");
    else if (end == WaitEnd::Timeout)
      log::warn(TARGET, "Timed out waiting for SQLite file, continuing startup");
  }
  auto outcome = co_await health.join();
  if (!outcome)
    log::error(TARGET, "Sidecar health check task failed: " + outcome.error());
  else if (!*outcome)
    log::error(TARGET, "Sidecar health check failed: " + outcome->error());
  else
    log::info(TARGET, "Sidecar health check OK");
  log::info(TARGET, "Loading task finished");
}

namespace {

void setup_app(App& app, std::shared_ptr<PhaseChannel> phases) {
  // Deep-link registration with the desktop belongs to the deep-link
  // plugin, which runs it when it starts; its failures are ignored.
  app.manage(std::make_shared<InitState>(InitState{std::move(phases)}));
  app.manage(std::make_shared<project::ProjectRuntimeStore>());
}

}  // namespace

StartupSteps real_startup_steps() {
  StartupSteps steps;
  steps.prepare_files = [](App& app) {
    // Loaded beside the login-shell probe: libcurl for the health check once
    // the sidecar is spawned, libcrypto for the page's first call. Without
    // libcrypto no call could be checked.
    app.runtime().post_blocking([&app] {
      if (auto why = lazy_libs::load_curl()) log::error(TARGET, "Failed to load libcurl: " + *why);
      if (auto why = lazy_libs::load_crypto()) exit_fatal(app, "Failed to load libcrypto: " + *why);
    });
    persistence::sanitize_local_profile(app);
    persistence::ensure_default_halvi_config(app);
    sidecar::spawn_cli_sync_task(app);
  };
  steps.choose_port = [] { return sidecar::get_sidecar_port(); };
  // Read now, on the main thread: the toolkit changes the environment as it
  // starts, while the task already runs.
  auto host_env = std::make_shared<const EnvMap>(current_environment());
  steps.start_server = [host_env](App& app, const std::string& hostname, std::uint32_t port,
                                  const std::string& password) -> Result<sidecar::LocalServer> {
    // The shell would start and only complain on its standard error, and the
    // window would wait for a server that never comes.
    // (An unknown program directory is the launch's own error.)
    if (auto dir = sidecar::program_dir(*host_env))
      if (auto missing = sidecar::missing_sidecar(*host_env, *dir)) return fail("Failed to spawn CLI: " + *missing);
    sidecar::SidecarOptions options;
    options.launch.host_env = *host_env;
    return sidecar::spawn_local_server(app, hostname, port, password, options);
  };
  steps.create_window = [](App& app) { return create_main_window(app); };
  return steps;
}

namespace {

std::string sidecar_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Until the sidecar's own group is seen listening on its port, nothing of
// the connection data leaves the host: a port someone else took first is
// replaced by a fresh one (ours only; the user's fixed port ends the start).
// Answers the health task of the sidecar that kept its port, or nothing
// when the start has ended.
asio::awaitable<std::optional<sidecar::HealthTask>> settle_port(
    App& app, StartupSteps& steps, sidecar::SidecarPort port, sidecar::HealthTask health, std::string password,
    std::shared_ptr<std::promise<sidecar::ServerReadyData>> ready) {
  auto give_up = [&](const std::string& message) {
    ready->set_exception(std::make_exception_ptr(std::runtime_error(message)));
    exit_fatal(app, message);
  };
  for (int attempt = 1;; ++attempt) {
    auto check = co_await health.port();
    if (check.verdict == sidecar::PortCheck::Verdict::Ours) {
      ready->set_value({sidecar_url(port.port), std::string(sidecar::SERVER_USERNAME), password});
      co_return health;
    }
    if (check.verdict == sidecar::PortCheck::Verdict::Unconfirmed) {
      // The sidecar never listened: the page has no server to be told of.
      ready->set_exception(std::make_exception_ptr(std::runtime_error(check.reason)));
      co_return health;
    }
    log::warn(TARGET, "Sidecar port taken by someone else",
              {{"port", std::to_string(port.port)}, {"holder", check.holder}});
    if (port.source == sidecar::PortSource::Fixed) {
      give_up(sidecar::fixed_port_taken(port.port, check.holder));
      co_return std::nullopt;
    }
    if (attempt == SIDECAR_PORT_ATTEMPTS) {
      give_up("Failed to spawn CLI: every port chosen was taken by someone else, the last (" +
              std::to_string(port.port) + ") by " + check.holder);
      co_return std::nullopt;
    }
    auto next_port = steps.choose_port();
    if (!next_port) {
      give_up(next_port.error());
      co_return std::nullopt;
    }
    port = *next_port;
    log::info(TARGET, "Spawning sidecar on " + sidecar_url(port.port));
    auto server = steps.start_server(app, "127.0.0.1", port.port, password);
    if (!server) {
      give_up(server.error());
      co_return std::nullopt;
    }
    if (!app.try_state<sidecar::ServerState>()->replace(server->child)) {
      (void)server->child.kill();
      ready->set_exception(std::make_exception_ptr(std::runtime_error("the host is stopping")));
      co_return std::nullopt;
    }
    health = server->health;
  }
}

}  // namespace

asio::awaitable<void> initialize(App& app, StartupSteps steps) {
  log::info(TARGET, "Initializing app");
  auto phases = std::make_shared<PhaseChannel>(InitStep{InitStep::Phase::ServerWaiting});
  setup_app(app, phases);
  steps.prepare_files(app);

  auto port = steps.choose_port();
  if (!port) {
    exit_fatal(app, port.error());
    co_return;
  }
  auto password = sidecar::generate_password();
  if (!password) {
    exit_fatal(app, "Failed to spawn CLI: " + password.error());
    co_return;
  }
  log::info(TARGET, "Spawning sidecar on " + sidecar_url(port->port));

  // Listen before the sidecar starts, so an early "done" is never lost.
  bool db_exists = db_file_exists(app);
  std::shared_ptr<MigrationDone> migration_done;
  if (!db_exists) {
    auto path = sidecar_db_path(app);
    if (!path) {
      exit_fatal(app, "failed to get db path: " + path.error());
      co_return;
    }
    log::info(TARGET, "Sqlite file not found, waiting for it to be generated", {{"path", path->string()}});
    migration_done = std::make_shared<MigrationDone>();
    app.listen(sidecar::SQLITE_MIGRATION_PROGRESS, [phases, done = migration_done](const Json& payload) {
      migration_progress_listener(payload, *phases, done.get());
    });
  }

  auto server = steps.start_server(app, "127.0.0.1", port->port, *password);
  if (!server) {
    exit_fatal(app, server.error());
    co_return;
  }
  auto ready = std::make_shared<std::promise<sidecar::ServerReadyData>>();
  app.manage(std::make_shared<sidecar::SidecarReady>(sidecar::SidecarReady{ready->get_future().share()}));
  app.manage(std::make_shared<sidecar::ServerState>(server->child));

  // Set true once loading is over; `ended` when the start gave up instead.
  auto loaded = std::make_shared<Watch<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app.runtime().spawn(
      [](App& app, std::shared_ptr<StartupSteps> steps, sidecar::SidecarPort port, std::string password,
         std::shared_ptr<std::promise<sidecar::ServerReadyData>> ready, std::shared_ptr<MigrationDone> done,
         sidecar::HealthTask health, std::shared_ptr<Watch<bool>> loaded,
         std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        auto settled = co_await settle_port(app, *steps, port, health, password, ready);
        if (!settled) {
          *ended = true;
          loaded->send(true);
          co_return;
        }
        co_await loading_task(
            done, [&app] { return db_file_exists(app); }, *settled, steps->loading);
        loaded->send(true);
      }(app, std::make_shared<StartupSteps>(steps), *port, *password, ready, migration_done, server->health, loaded,
                                                   ended),
      "loading task");

  log::info(TARGET, "Creating main window");
  auto create = [&app, &steps]() -> Result<void> { return steps.create_window(app); };
  auto created = co_await app.runtime().on_main(create);
  if (!created) {
    exit_fatal(app, "Failed to create main window: " + created.error());
    co_return;
  }
  log::info(TARGET, "Main window created");

  for (auto [done, version] = loaded->borrow(); !done; std::tie(done, version) = loaded->borrow())
    co_await loaded->changed(version);
  if (*ended) co_return;
  log::info(TARGET, "Loading done, completing initialisation");
  phases->send(InitStep{InitStep::Phase::Done});
}

void register_startup_commands(ipc::CommandRegistry& reg) {
  reg.async(
      "await_initialization", {"events"},
      [](ipc::CallContext& ctx, ipc::Channel<InitStep> events) -> asio::awaitable<Result<sidecar::ServerReadyData>> {
        auto ready = CO_TRY(ctx.state<sidecar::SidecarReady>("sidecar_ready"));
        auto init = CO_TRY(ctx.state<InitState>("init_state"));
        // Phases: the current one, then each later change until done.
        auto [value, version] = init->phases->borrow();
        for (;;) {
          events.send(value);
          if (value.phase == InitStep::Phase::Done) break;
          if (!co_await init->phases->changed(version)) break;
          std::tie(value, version) = init->phases->borrow();
        }
        auto data = ready->data;
        auto wait = [data]() -> Result<sidecar::ServerReadyData> {
          try {
            return data.get();
          } catch (const std::runtime_error& e) {
            return fail(std::string("Failed to get sidecar data: ") + e.what());
          } catch (...) {
            return fail("Failed to get sidecar data");
          }
        };
        auto result = co_await ctx.app.runtime().blocking(wait);
        co_return result;
      });
}

}  // namespace halvi

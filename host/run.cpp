#include "host/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/random.hpp"
#include "config/app_context.hpp"
#include "gtk/application.hpp"
#include "host/all_commands.hpp"
#include "host/app_setup.hpp"
#include "host/logging.hpp"
#include "host/plugins.hpp"
#include "host/quit_signals.hpp"
#include "host/start_failure.hpp"
#include "host/startup.hpp"
#include "persistence/asset_scheme.hpp"
#include "platform/log.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/process_plugin.hpp"
#include "project/runtime_commands.hpp"
#include "sidecar/server_state.hpp"

namespace halvi {

namespace {

constexpr size_t CONTEXT_STACK = 8388608;
constexpr int FATAL_STATUS = 101;
// Set once a required start-up step has failed: however the host then ends
// (the dialog closed, a quit signal meanwhile), its status is 101.
std::atomic<bool> START_FAILED{false};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(FATAL_STATUS);
}

// The context is built on its own thread with a large stack.
config::AppContext build_context() {
  struct Slot {
    std::optional<Result<config::AppContext>> result;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "halvi-context");
        static_cast<Slot*>(data)->result = config::make_app_context();
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!slot.result || !*slot.result)
    die("The generated application context failed during creation" +
        (slot.result ? ": " + slot.result->error() : std::string()));
  return std::move(**slot.result);
}

void log_task_failure(const std::string& what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error("halvi_lib", "Task failed: " + what, {{"error", ex.what()}});
  } catch (...) {
    log::error("halvi_lib", "Task failed: " + what);
  }
}

}  // namespace

void exit_fatal(App& app, const std::string& message) {
  // Whatever the filter says: without it the start ends with no word.
  log::write({.level = log::Level::Error,
              .target = "halvi_lib",
              .message = message,
              .fields = {},
              .span = {},
              .destination = log::Destination::Everywhere,
              .always = true});
  START_FAILED = true;
  // Started from a desktop's menu, nobody reads standard error: the user is
  // shown the message, and the host ends once it is closed.
  if (::isatty(STDERR_FILENO) == 0 && app.runtime().has_main_poster()) {
    app.runtime().post_main([&app, message] { show_start_failure(message, [&app] { app.exit(FATAL_STATUS); }); });
    return;
  }
  app.exit(FATAL_STATUS);
}

namespace {
int run_app(int argc, char** argv) {
  auto registry = make_command_registry();
  config::AppContext context = build_context();

  auto paths = AppPaths::resolve(context.identifier);
  if (!paths) die("failed to resolve app log dir: " + paths.error());

  Runtime runtime;
  runtime.on_error = log_task_failure;
  App app(context.identifier, *paths, runtime);
  // 32 random bytes: without them the page's calls could not be told from a
  // foreign page's, so the host does not start.
  auto bridge_key = random_hex(32);
  if (!bridge_key) die("failed to create the bridge key: " + bridge_key.error());
  gtk::Application application(context, app, registry, std::move(*bridge_key));
  application.register_scheme("halvi-asset",
                              [&app](const std::string& uri, std::function<void(gtk::SchemeResponse)> respond) {
                                persistence::handle_asset_request(app, uri, [respond](persistence::AssetResponse r) {
                                  respond({r.status, r.mime, r.headers, std::move(r.body)});
                                });
                              });
  for (auto& plugin : make_plugins(application)) application.add_plugin(std::move(plugin));
  app.manage(std::make_shared<ApplicationHandle>(ApplicationHandle{&application, &context}));
  install_quit_signals(app);

  application.setup = [](App& app) {
    auto guard = start_logging(app.paths().log_dir);
    if (!guard) die(guard.error());
    app.manage(std::make_shared<LoggingGuard>(std::move(*guard)));
    app.runtime().spawn(initialize(app), "start-up");
  };

  application.on_second_instance = [](App& app, std::vector<std::string> args, std::string) {
    plugins::deliver_second_launch(app, args);
    if (auto main = app.window("main")) {
      (void)main->set_focus();
      (void)main->unminimize();
    }
  };

  application.on_exit = [](App& app) {
    log::info("halvi_lib", "Received Exit");
    // Carried out before the process ends, so no sidecar or project
    // process outlives the host.
    sidecar::stop_sidecar_at_exit(app);
    stop_all_project_runs(app);
  };

  int code = application.run(argc, argv);
  if (START_FAILED) code = FATAL_STATUS;
  runtime.shutdown();
  return code;  // the logging guard flushes as the app goes away
}
}  // namespace

void run(int argc, char** argv) {
  int code = run_app(argc, argv);
  plugins::restart_if_requested();
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace halvi

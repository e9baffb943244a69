/*
 * Starts the sidecar as a local server and carries its output to the log. serve creates the
 * termination notice, spawns the command and hands its events to a log task. That task turns each
 * event into a record, charges output to the log budget and passes the exit on through the notice.
 * spawn_local_server gives the notice's receiving end to a health task, which so learns of an
 * early exit.
 */
#include "sidecar/local_server.hpp"

#include <unistd.h>

#include "base/utf8.hpp"

namespace halvi::sidecar {

namespace {
constexpr const char* CLI_TARGET = "halvi_lib::cli";
constexpr const char* SIDECAR = "sidecar";

// The level word needs a space after it: "INFO x" gives Info, but "INFO: x" gives Warn, as does a
// line with no known word.
log::Level stderr_level(std::string_view line) {
  auto word = trim_unicode_start(line);
  if (word.starts_with("ERROR ")) return log::Level::Error;
  if (word.starts_with("INFO ") || word.starts_with("DEBUG ")) return log::Level::Info;
  return log::Level::Warn;
}

// Reading goes on after Terminated, so lines that follow it are still logged. If the events end
// without one, the sender is destroyed unsent.
asio::awaitable<void> forward_logs(FilteredEvents events, TerminationNotice::Sender notice, std::size_t budget) {
  std::optional<TerminationNotice::Sender> pending(std::move(notice));
  SidecarLogBudget share(budget);
  while (true) {
    std::optional<CommandEvent> event = co_await events.next();
    if (!event) break;
    auto record = sidecar_log_record(*event);
    auto* t = std::get_if<Terminated>(&*event);
    if (!t) share.admit(record);
    log::write(std::move(record));
    // Reported before the notice goes out, so the count is already logged when a waiter acts on
    // the exit.
    if (t) share.report();
    if (t && pending) {
      pending->send(t->payload);
      pending.reset();
    }
  }
  share.report();
}

log::Record budget_record(log::Level level, std::string message, log::Fields fields = {}) {
  log::Record r;
  r.level = level;
  r.target = CLI_TARGET;
  r.span = SIDECAR;
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}
}  // namespace

void SidecarLogBudget::admit(log::Record& record) {
  std::size_t size = record.message.size() + LINE_OVERHEAD;
  for (auto& [k, v] : record.fields) size += k.size() + v.size() + 2;
  // With a budget of 200, two records of size 100 fit exactly and a third does not. After that
  // over_ keeps out even a record small enough to fit.
  if (!over_ && used_ + size <= budget_) {
    used_ += size;
    return;
  }
  if (!over_) {
    over_ = true;
    log::write(budget_record(log::Level::Warn, "Sidecar output passed its share of the log file",
                             {{"budget_bytes", std::to_string(budget_)}}));
  }
  record.destination = log::Destination::ConsoleOnly;
  ++dropped_lines_;
  dropped_bytes_ += size;
}

// The counts restart at zero but over_ stays set, so a second report covers just the lines dropped
// since the first.
void SidecarLogBudget::report() {
  if (dropped_lines_ == 0) return;
  log::write(budget_record(log::Level::Warn, "Sidecar lines left out of the log file (standard error has them)",
                           {{"lines", std::to_string(dropped_lines_)}, {"bytes", std::to_string(dropped_bytes_)}}));
  dropped_lines_ = dropped_bytes_ = 0;
}

log::Record sidecar_log_record(const CommandEvent& event) {
  log::Record r;
  r.target = CLI_TARGET;
  r.span = SIDECAR;
  if (auto* o = std::get_if<Stdout>(&event)) {
    r.level = log::Level::Info;
    r.message = o->line;
  } else if (auto* e = std::get_if<Stderr>(&event)) {
    r.level = stderr_level(e->line);
    r.message = e->line;
  } else if (auto* err = std::get_if<Error>(&event)) {
    r.level = log::Level::Error;
    r.message = err->message;
  } else {
    auto& p = std::get<Terminated>(event).payload;
    r.level = log::Level::Info;
    r.message = "Sidecar terminated";
    r.fields = {{"code", debug_optional(p.code)}, {"signal", debug_optional(p.signal)}};
  }
  return r;
}

std::string server_args(const std::string& hostname, std::uint32_t port) {
  return "--print-logs --log-level WARN serve --hostname " + hostname + " --port " + std::to_string(port);
}

Result<ServedSidecar> serve(App& app, const std::string& hostname, std::uint32_t port, const std::string& password,
                            const SidecarOptions& options) {
  auto [notice_tx, notice_rx] = TerminationNotice::make();
  log::info(CLI_TARGET, "Spawning sidecar", {{"port", std::to_string(port)}});
  EnvPairs envs = {
      {"OSTRAPOD_SERVER_USERNAME", SERVER_USERNAME},
      {"OSTRAPOD_SERVER_PASSWORD", password},
      {"HALVI_DESKTOP_PARENT_PID", std::to_string(::getpid())},
  };
  auto spawned = spawn_command(app, server_args(hostname, port), envs, options.launch);
  if (!spawned) return fail("Failed to spawn CLI: " + spawned.error());
  // The events move into the task, so the caller hears of the exit through notice_rx.
  app.runtime().spawn(forward_logs(std::move(spawned->events), std::move(notice_tx), options.log_budget),
                      "sidecar log task");
  return ServedSidecar{std::move(spawned->child), std::move(notice_rx)};
}

Result<LocalServer> spawn_local_server(App& app, const std::string& hostname, std::uint32_t port,
                                       const std::string& password, const SidecarOptions& options) {
  auto served = TRY(serve(app, hostname, port, password, options));
  // This must come before the return, which moves the child out of served.
  auto health = start_health_task(app.runtime(), hostname, port, password, served.child, std::move(served.terminated),
                                  options.health);
  return LocalServer{std::move(served.child), std::move(health)};
}

}  // namespace halvi::sidecar

/*
 * Passes the child's events through one at a time, taking progress lines out and emitting the
 * readable ones to the app, until one reports Done.
 */
#include "sidecar/migration_filter.hpp"

namespace halvi::sidecar {

FilteredEvents logs_middleware(App& app, EventStream events) { return FilteredEvents(app, std::move(events)); }

bool FilteredEvents::pass(const CommandEvent& event) {
  // After Done, a later "sqlite-migration:60" is ordinary output.
  if (done_) return true;
  const std::string* line = nullptr;
  if (auto* o = std::get_if<Stdout>(&event))
    line = &o->line;
  else if (auto* e = std::get_if<Stderr>(&event))
    line = &e->line;
  if (!line) return true;
  auto parsed = parse_migration_line(*line);
  if (!parsed) return true;
  if (parsed->event) {
    // Set before the emit, so a throwing listener cannot undo it.
    if (parsed->event->kind == SqliteMigrationProgress::Kind::Done) done_ = true;
    try {
      app_->emit(SQLITE_MIGRATION_PROGRESS, Json(*parsed->event));
    } catch (const std::exception&) {
      // A failing listener does not stop the sidecar's log.
    }
  }
  return false;
}

asio::awaitable<std::optional<CommandEvent>> FilteredEvents::next() {
  while (true) {
    std::optional<CommandEvent> event = co_await inner_.next();
    if (!event || pass(*event)) co_return event;
  }
}

}  // namespace halvi::sidecar

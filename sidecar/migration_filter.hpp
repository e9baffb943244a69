#pragma once
// The migration-progress filter over the child's events: progress lines are
// taken out of the output and emitted as "sqlite-migration-progress".
#include "platform/app.hpp"
#include "sidecar/event_channel.hpp"
#include "sidecar/migration_progress.hpp"

namespace halvi::sidecar {

class FilteredEvents {
 public:
  FilteredEvents(App& app, EventStream inner) : app_(&app), inner_(std::move(inner)) {}
  asio::awaitable<std::optional<CommandEvent>> next();

 private:
  // False when the event was a progress line (swallowed).
  bool pass(const CommandEvent& event);
  App* app_;
  EventStream inner_;
  bool done_ = false;
};

FilteredEvents logs_middleware(App& app, EventStream events);

}  // namespace halvi::sidecar

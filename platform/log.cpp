/*
 * Routes each log record to one process-wide sink, or to standard error while none is installed. A
 * mutex guards the sink's replacement and copying, but not its execution. Capture swaps in a sink
 * that stores records and puts the earlier one back when destroyed.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace halvi::log {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& current_sink() {
  static Sink sink;
  return sink;
}
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(current_sink(), sink);
  return sink;
}

void write(Record record) {
  Sink sink;
  {
    // Copying under the lock and calling after it lets a sink log or replace the sink without
    // deadlock.
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(record);
    return;
  }
  // This threshold applies to the default output only; an installed sink receives every level.
  if (record.level < Level::Info) return;
  std::string line = std::string(level_name(record.level)) + " " + record.target + ": " + record.message;
  for (auto& [k, v] : record.fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

struct Capture::State {
  mutable std::mutex m;
  std::vector<Record> records;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink shares ownership, so a copy still running in write outlives the Capture safely.
  auto s = state_;
  previous_ = set_sink([s](const Record& r) {
    std::lock_guard lock(s->m);
    s->records.push_back(r);
  });
}
// Nested captures must end in reverse order, or an older sink returns.
Capture::~Capture() { set_sink(previous_); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->m);
  return state_->records;
}

bool Capture::contains(std::string_view message) const {
  std::lock_guard lock(state_->m);
  for (auto& r : state_->records)
    if (r.message.find(message) != std::string::npos) return true;
  return false;
}

}  // namespace halvi::log

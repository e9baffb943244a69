#pragma once
// Structured, levelled records with a target (the module path). Modules log
// through here; the logging module installs the real sink at start. Until
// then (and in tests) records go to the default sink on standard error.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvi::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Where a record may go: standard error and the log file, or standard error
// only (output past its share of the file, which must not fill the disk).
enum class Destination { Everywhere, ConsoleOnly };

struct Record {
  Level level = Level::Info;
  std::string target;   // e.g. "halvi_lib::cli"
  std::string message;  // fixed English text
  std::vector<std::pair<std::string, std::string>> fields;
  std::string span;  // e.g. "sidecar" for the sidecar's own lines
  Destination destination = Destination::Everywhere;
  bool always = false;  // past every filter: the fatal line of a failed start
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink; answers the previous one (tests restore it).
Sink set_sink(Sink sink);
void write(Record record);

using Fields = std::vector<std::pair<std::string, std::string>>;
inline void trace(std::string target, std::string message, Fields f = {}) {
  write({Level::Trace, std::move(target), std::move(message), std::move(f), {}});
}
inline void debug(std::string target, std::string message, Fields f = {}) {
  write({Level::Debug, std::move(target), std::move(message), std::move(f), {}});
}
inline void info(std::string target, std::string message, Fields f = {}) {
  write({Level::Info, std::move(target), std::move(message), std::move(f), {}});
}
inline void warn(std::string target, std::string message, Fields f = {}) {
  write({Level::Warn, std::move(target), std::move(message), std::move(f), {}});
}
inline void error(std::string target, std::string message, Fields f = {}) {
  write({Level::Error, std::move(target), std::move(message), std::move(f), {}});
}

// Collects records while alive (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace halvi::log

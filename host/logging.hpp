#pragma once
// The host's log output: every record of platform/log.hpp goes, through one
// directive filter, to standard error and to one file per start. The file is
// written by a background thread from a bounded queue that drops new records
// when full, so logging never waits for the disk.
#include <spdlog/common.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "platform/log.hpp"

namespace halvi::logging {

inline constexpr const char* DEFAULT_FILTER = "halvi_lib=info,halvi_desktop=info,sidecar=info";
inline constexpr const char* FILTER_VARIABLE = "SPDLOG_LEVEL";
// The roots of the host's targets; a directive naming none of them is a typo.
inline constexpr const char* KNOWN_TARGETS[] = {"halvi_lib", "halvi_desktop", "sidecar"};
inline constexpr std::size_t QUEUE_CAPACITY = 128000;
inline constexpr std::chrono::seconds RETENTION{604800};

// Directives "target=level", "target" or "level", comma-separated. A record
// is judged by the directive with the longest target that prefixes its own;
// with none it is not shown. An unknown level name or target rejects the
// whole filter.
// The logging library's own parser of this variable (spdlog::cfg's
// load_levels) is not used: it sets levels of loggers by their exact names,
// where a target here names a family, and it drops a misspelt level without a
// word. Its level names are used (`spdlog::level::from_str`).
class Filter {
 public:
  static Result<Filter> parse(std::string_view directives);
  // The variable's directives when set and they parse, else the default;
  // `problem` then says what was wrong with them.
  static Filter choose(const char* variable_value, std::string* problem = nullptr);
  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum lowest;  // off = nothing
  };
  std::vector<Directive> directives_;
};

// Removes every entry of dir (by its own lstat time, links as links) last
// modified strictly before cutoff. Directories and every failure are left alone.
void prune_log_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff);

// "halvi-desktop_%Y-%m-%d_%H-%M-%S.log" in local time.
std::string log_file_name(std::chrono::system_clock::time_point start);

// One writer thread fed by a bounded queue; a push into a full queue is
// dropped at once. Destruction writes what is queued, then joins.
class DropNewQueue {
 public:
  DropNewQueue(std::size_t capacity, std::function<void(std::string_view)> write);
  ~DropNewQueue();
  DropNewQueue(const DropNewQueue&) = delete;
  DropNewQueue& operator=(const DropNewQueue&) = delete;

  // False when the record was dropped (queue full or stopped).
  bool try_push(std::string line);
  // Drains the queue and joins the writer; later pushes are dropped.
  void stop();
  std::uint64_t dropped() const;

 private:
  void run();
  const std::size_t capacity_;
  std::function<void(std::string_view)> write_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

// Formats and routes records; the process-wide instance is start_logging's.
class Logger {
 public:
  struct Options {
    Filter filter{};
    bool colour = true;
    std::FILE* console = stderr;
    UniqueFd file;  // closed when the writer stops
    std::size_t capacity = QUEUE_CAPACITY;
  };
  explicit Logger(Options options);
  ~Logger();

  void write(const log::Record& record);
  // Flushes the file queue and stops its writer; standard error stays.
  void stop_file();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What follows the level: the span, the target, the message and the fields,
// with control characters escaped so outside text cannot drive a terminal.
std::string record_body(const log::Record& record);

}  // namespace halvi::logging

namespace halvi {

// Keeps the file writer running; releasing it flushes what is queued.
class LoggingGuard {
 public:
  explicit LoggingGuard(std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {}
  LoggingGuard(LoggingGuard&&) = default;
  LoggingGuard& operator=(LoggingGuard&&) = default;
  ~LoggingGuard() {
    if (logger_) logger_->stop_file();
  }

 private:
  std::shared_ptr<logging::Logger> logger_;
};

// Once per process: creates the log directory (user-only), prunes entries
// older than seven days, opens this start's file (user-only) and installs the
// sink of platform/log.hpp. Errors are the fatal texts ("failed to create log
// directory: ...", "failed to create log file: ...", "logging already
// initialized", "failed to set global default subscriber: ..."); the caller
// writes them to standard error and exits with status 101.
Result<LoggingGuard> start_logging(const std::filesystem::path& log_dir);

}  // namespace halvi

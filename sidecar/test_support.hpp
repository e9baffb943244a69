#pragma once
// Shared helpers of the sidecar's tests: scripts, events, and waiting on the
// run time without sleeping (temporary folders and files are base's).
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/listeners.hpp"
#include "base/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "platform/runtime.hpp"
#include "sidecar/event_channel.hpp"
#include "sidecar/migration_filter.hpp"

namespace halvi::sidecar::testing {

namespace fs = std::filesystem;

inline constexpr auto LIMIT = std::chrono::seconds(8);

using halvi::testing::FileMode;
using halvi::testing::TempDir;
using halvi::testing::write_file;
// The whole file as text, "" when it cannot be read.
inline std::string read_file(const fs::path& p) { return halvi::testing::file_text(p); }

// Runs an awaitable on the run time and waits for it (generous limit).
template <class T>
T run_sync(Runtime& rt, asio::awaitable<T> task, std::chrono::milliseconds limit = LIMIT) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(rt.io(), std::move(task), [p](std::exception_ptr e, T value) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(value));
  });
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting on the run time");
  return f.get();
}

template <class Stream>
asio::awaitable<std::vector<CommandEvent>> drain(Stream& stream) {
  std::vector<CommandEvent> out;
  while (true) {
    std::optional<CommandEvent> e = co_await stream.next();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  co_return out;
}

// Every event until the stream ends.
template <class Stream>
std::vector<CommandEvent> collect(Runtime& rt, Stream& stream, std::chrono::milliseconds limit = LIMIT) {
  return run_sync(rt, drain(stream), limit);
}

template <class Stream>
asio::awaitable<std::optional<CommandEvent>> next_of(Stream& stream) {
  std::optional<CommandEvent> e = co_await stream.next();
  co_return e;
}

template <class Stream>
std::optional<CommandEvent> next_event(Runtime& rt, Stream& stream, std::chrono::milliseconds limit = LIMIT) {
  return run_sync(rt, next_of(stream), limit);
}

// Reads until a standard-output line equal to `line` (false when the stream ended first).
// Every event before it lands in `seen` when given.
template <class Stream>
bool wait_for_line(Runtime& rt, Stream& stream, const std::string& line, std::vector<CommandEvent>* seen = nullptr) {
  while (auto e = next_event(rt, stream)) {
    if (auto* o = std::get_if<Stdout>(&*e); o && o->line == line) return true;
    if (seen) seen->push_back(std::move(*e));
  }
  return false;
}

enum class Lines { Stdout, Stderr };

inline std::vector<std::string> lines_of(const std::vector<CommandEvent>& events, Lines which) {
  const bool stdout_lines = which == Lines::Stdout;
  std::vector<std::string> out;
  for (auto& e : events) {
    if (stdout_lines) {
      if (auto* o = std::get_if<Stdout>(&e)) out.push_back(o->line);
    } else if (auto* s = std::get_if<Stderr>(&e)) {
      out.push_back(s->line);
    }
  }
  return out;
}

inline std::optional<TerminatedPayload> termination(const std::vector<CommandEvent>& events) {
  for (auto& e : events)
    if (auto* t = std::get_if<Terminated>(&e)) return t->payload;
  return std::nullopt;
}

// The stand-in sidecar built beside the tests.
inline fs::path standin_dir() { return fs::path(HALVI_BINARY_DIR) / "sidecars"; }
inline fs::path standin_program() { return standin_dir() / "halvi-cli-x86_64-unknown-linux-gnu"; }

// Whether a process is gone (reaped or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid) {
  auto stat = read_process_stat("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// A killed process takes a moment to be gone: wait for it, with a limit.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return halvi::testing::wait_until([&] { return process_gone(pid); }, limit);
}

}  // namespace halvi::sidecar::testing

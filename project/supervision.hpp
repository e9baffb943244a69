#pragma once
#include <chrono>
// Watching a started project: output readers, reachability of preview
// addresses, failure diagnosis and wording, and the monitor thread.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "project/child_process.hpp"
#include "project/runtime_records.hpp"
#include "project/runtime_store.hpp"

namespace halvi::project {

// Starts one detached reader per pipe (standard output first); returns at once.
void attach_process_output(ChildProcess& child, const std::shared_ptr<SharedStatus>& status);

// How long an exit waits for the child's last output lines; a descendant
// that keeps the pipe open does not hold the verdict back longer.
inline constexpr std::chrono::milliseconds OUTPUT_DRAIN_LIMIT{1000};
// Waits until every reader of `status` has reached the end of its pipe.
bool wait_output_drained(SharedStatus& status, std::chrono::milliseconds limit);
// Reads one pipe to its end, one log entry per non-blank line; closes it.
void stream_process_output(UniqueFd fd, const std::shared_ptr<SharedStatus>& status, ProjectRuntimeLogLevel level);

void set_runtime_child(ChildSlot& slot, std::optional<ChildProcess> child, ChildKind kind = ChildKind::Project);

// A TCP connection to the URL's host and port succeeds within 500 ms.
bool is_url_reachable(const std::string& url);

std::optional<std::string> diagnose_runtime_failure(const std::vector<std::string>& lines);
std::string render_exit_failure(const ExitStatus& status, const std::optional<std::string>& diagnosis);

// The failure text of an ended project process, from its own output lines.
std::string exit_failure_text(const ExitStatus& status, const std::vector<ProjectRuntimeLogEntry>& logs);

struct MonitorInputs {
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<std::string> candidates;
  // How many of the last candidates are generic guesses.
  std::size_t guessed_candidates = 0;
  // Whose listener counts as the project's own before its group listens.
  std::string project_directory;
  std::string running_message;
  std::string timeout_message;
  RuntimeTimings timings;
};

// Starts the monitor thread; an error when the thread cannot be created.
Result<void> monitor_runtime(MonitorInputs inputs);
// The address a started project serves its preview on. Ports its process
// group listens on come first, the recipe's addresses of those ports ahead
// of the bare ones; while the group listens nowhere, only an address the
// recipe expects counts, and never one whose listener is someone else's.
std::optional<std::string> find_own_preview(const MonitorInputs& inputs, pid_t pgid);

// The monitor's body (runs on the calling thread).
void run_monitor(const MonitorInputs& inputs);

inline constexpr std::string_view MESSAGE_STOPPED = "项目已停止";
inline constexpr std::string_view PREVIEW_FOUND_PREFIX = "已检测到可打开的预览地址：";
inline constexpr std::string_view PREVIEW_TIMEOUT_ENTRY = "等待预览地址超时，项目仍未暴露可访问的演示入口";

}  // namespace halvi::project

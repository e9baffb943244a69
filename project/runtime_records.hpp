#pragma once
// Records of the project runtime that cross IPC, and the status-log helpers
// with their entry cap.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/record.hpp"

namespace halvi::project {

enum class ProjectRuntimePhase { Idle, Starting, Running, Failed, Unavailable };
HALVI_ENUM(ProjectRuntimePhase, {ProjectRuntimePhase::Idle, "idle"}, {ProjectRuntimePhase::Starting, "starting"},
           {ProjectRuntimePhase::Running, "running"}, {ProjectRuntimePhase::Failed, "failed"},
           {ProjectRuntimePhase::Unavailable, "unavailable"})

enum class ProjectRuntimeLogLevel { Info, Command, Success, Warning, Error, Repair };
HALVI_ENUM(ProjectRuntimeLogLevel, {ProjectRuntimeLogLevel::Info, "info"}, {ProjectRuntimeLogLevel::Command, "command"},
           {ProjectRuntimeLogLevel::Success, "success"}, {ProjectRuntimeLogLevel::Warning, "warning"},
           {ProjectRuntimeLogLevel::Error, "error"}, {ProjectRuntimeLogLevel::Repair, "repair"})

enum class ProjectHandoffState { Ready, NeedsAttention, Blocked };
HALVI_ENUM(ProjectHandoffState, {ProjectHandoffState::Ready, "ready"},
           {ProjectHandoffState::NeedsAttention, "needs_attention"}, {ProjectHandoffState::Blocked, "blocked"})

struct ProjectRuntimeLogEntry {
  ProjectRuntimeLogLevel level = ProjectRuntimeLogLevel::Info;
  std::string message;
  // A line the project's own process printed (never sent to the page).
  // Failure diagnosis reads only these: the host's own entries mention
  // ".env" and would misdiagnose every failure.
  bool child_output = false;

  bool operator==(const ProjectRuntimeLogEntry&) const = default;
};
HALVI_RECORD(ProjectRuntimeLogEntry, WriteOnly, field("level", &ProjectRuntimeLogEntry::level),
             field("message", &ProjectRuntimeLogEntry::message))

struct ProjectRuntimeStatus {
  ProjectRuntimePhase phase = ProjectRuntimePhase::Idle;
  std::string directory;
  std::optional<std::string> command;
  std::optional<std::string> preview_url;
  std::optional<std::string> strategy;
  std::optional<std::string> message;
  std::vector<ProjectRuntimeLogEntry> logs;
};
HALVI_RECORD(ProjectRuntimeStatus, WriteOnly, field("phase", &ProjectRuntimeStatus::phase),
             field("directory", &ProjectRuntimeStatus::directory), field("command", &ProjectRuntimeStatus::command),
             field("previewUrl", &ProjectRuntimeStatus::preview_url),
             field("strategy", &ProjectRuntimeStatus::strategy), field("message", &ProjectRuntimeStatus::message),
             field("logs", &ProjectRuntimeStatus::logs))

struct ProjectHandoffResult {
  std::string directory;
  std::string handoff_folder;
  std::string summary_path;
  std::vector<std::string> created_files;
  std::vector<std::string> missing_items;
  std::string message;
  ProjectHandoffState state = ProjectHandoffState::Ready;
};
HALVI_RECORD(ProjectHandoffResult, WriteOnly, field("directory", &ProjectHandoffResult::directory),
             field("handoffFolder", &ProjectHandoffResult::handoff_folder),
             field("summaryPath", &ProjectHandoffResult::summary_path),
             field("createdFiles", &ProjectHandoffResult::created_files),
             field("missingItems", &ProjectHandoffResult::missing_items),
             field("message", &ProjectHandoffResult::message), field("state", &ProjectHandoffResult::state))

// The status log keeps at most this many entries, the newest.
inline constexpr std::size_t RUNTIME_LOG_LIMIT = 160;
// One entry holds at most this many bytes of message (then a mark), so a
// chatty bundler cannot blow up every status answer.
inline constexpr std::size_t RUNTIME_LOG_ENTRY_MAX_BYTES = 4096;
inline constexpr std::string_view RUNTIME_LOG_TRUNCATED_MARK = "…";

// A run's status with its own lock.
struct SharedStatus {
  std::mutex mutex;
  ProjectRuntimeStatus value;
  // Output readers still draining a pipe: a failure is diagnosed from the
  // child's last lines only after they have arrived.
  std::mutex drain_mutex;
  std::condition_variable drained;
  int open_readers = 0;
};

// Appends to a log whose status lock the caller holds.
// Who printed a log line: the host, or the project's own process.
enum class LogSource { Host, Child };
void append_runtime_log(std::vector<ProjectRuntimeLogEntry>& logs, ProjectRuntimeLogLevel level, std::string message,
                        LogSource source = LogSource::Host);
// Takes the status lock for one append.
void push_status_log(SharedStatus& status, ProjectRuntimeLogLevel level, std::string message,
                     LogSource source = LogSource::Host);

ProjectRuntimeStatus running_status(std::string directory, std::string command, std::string strategy,
                                    std::string preview_url, std::string message);

// Messages of the last 12 Info/Warning/Error entries, oldest first.
std::vector<std::string> recent_runtime_output(const std::vector<ProjectRuntimeLogEntry>& logs);
// Messages of the last 12 entries of any level, oldest first.
std::vector<std::string> recent_log_messages(const std::vector<ProjectRuntimeLogEntry>& logs);
// Messages of the last 12 lines the project's processes printed, oldest first.
std::vector<std::string> recent_child_output(const std::vector<ProjectRuntimeLogEntry>& logs);

}  // namespace halvi::project

HALVI_ENUM_TS(halvi::project::ProjectRuntimePhase, "ProjectRuntimePhase")
HALVI_ENUM_TS(halvi::project::ProjectRuntimeLogLevel, "ProjectRuntimeLogLevel")
HALVI_ENUM_TS(halvi::project::ProjectHandoffState, "ProjectHandoffState")

/*
 * Builds status records and keeps their logs bounded. Each append first caps the message in bytes,
 * then drops the oldest entries over the count limit, so it returns with at most 160 entries. The
 * recent_* selectors share one backwards walk and differ just in the entries they accept.
 */
#include "project/runtime_records.hpp"

#include <algorithm>

namespace halvi::project {

namespace {

// Cuts at a character boundary and marks the cut.
std::string capped(std::string message) {
  if (message.size() <= RUNTIME_LOG_ENTRY_MAX_BYTES) return message;
  // The mark is 3 bytes in UTF-8, so the cut starts at byte 4093. In a text of 3-byte characters
  // that is a continuation byte (10xxxxxx), the loop steps back to 4092, and the result is 4095
  // bytes.
  std::size_t end = RUNTIME_LOG_ENTRY_MAX_BYTES - RUNTIME_LOG_TRUNCATED_MARK.size();
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  message.resize(end);
  message += RUNTIME_LOG_TRUNCATED_MARK;
  return message;
}

// Counts accepted entries, not visited ones, so it may walk the whole log; fewer than twelve
// matches give a shorter result.
template <class Take>
std::vector<std::string> last_twelve(const std::vector<ProjectRuntimeLogEntry>& logs, Take take) {
  std::vector<std::string> out;
  for (auto it = logs.rbegin(); it != logs.rend() && out.size() < 12; ++it)
    if (take(*it)) out.push_back(it->message);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

void append_runtime_log(std::vector<ProjectRuntimeLogEntry>& logs, ProjectRuntimeLogLevel level, std::string message,
                        LogSource source) {
  logs.push_back({level, capped(std::move(message)), source == LogSource::Child});
  if (logs.size() > RUNTIME_LOG_LIMIT)
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - RUNTIME_LOG_LIMIT));
}

// The caller must not hold status.mutex already, as std::mutex is not recursive.
void push_status_log(SharedStatus& status, ProjectRuntimeLogLevel level, std::string message, LogSource source) {
  std::lock_guard lock(status.mutex);
  append_runtime_log(status.value.logs, level, std::move(message), source);
}

ProjectRuntimeStatus running_status(std::string directory, std::string command, std::string strategy,
                                    std::string preview_url, std::string message) {
  // Positional, in the struct's field order: preview_url comes before strategy here, unlike in the
  // parameter list.
  return {ProjectRuntimePhase::Running,
          std::move(directory),
          std::move(command),
          std::move(preview_url),
          std::move(strategy),
          std::move(message),
          {}};
}

std::vector<std::string> recent_runtime_output(const std::vector<ProjectRuntimeLogEntry>& logs) {
  return last_twelve(logs, [](const ProjectRuntimeLogEntry& e) {
    return e.level == ProjectRuntimeLogLevel::Info || e.level == ProjectRuntimeLogLevel::Warning ||
           e.level == ProjectRuntimeLogLevel::Error;
  });
}

std::vector<std::string> recent_log_messages(const std::vector<ProjectRuntimeLogEntry>& logs) {
  return last_twelve(logs, [](const ProjectRuntimeLogEntry&) { return true; });
}

std::vector<std::string> recent_child_output(const std::vector<ProjectRuntimeLogEntry>& logs) {
  return last_twelve(logs, [](const ProjectRuntimeLogEntry& e) { return e.child_output; });
}

}  // namespace halvi::project

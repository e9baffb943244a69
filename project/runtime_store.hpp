#pragma once
// The live handles of started projects, kept for the whole process. Lock
// order: the store's map, then a run's child slot, then that run's status.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "project/child_process.hpp"
#include "project/runtime_records.hpp"

namespace halvi::project {

// Which process the slot holds: the install step collects its own process;
// only the project's process counts as the end of a run.
enum class ChildKind { Install, Project };

struct ChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
  ChildKind kind = ChildKind::Project;
};

struct RuntimeHandle {
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> stop;

  static RuntimeHandle create(ProjectRuntimeStatus initial);
};

// Waits of the runtime. The defaults are the product's; tests shorten them.
struct RuntimeTimings {
  std::chrono::milliseconds monitor_period{700};
  std::chrono::milliseconds preview_timeout{45000};
  std::chrono::milliseconds install_poll{300};
  std::chrono::milliseconds stop_grace{2000};
};

class ProjectRuntimeStore {
 public:
  ProjectRuntimeStore() = default;
  explicit ProjectRuntimeStore(RuntimeTimings timings) : timings_(timings) {}

  const RuntimeTimings& timings() const { return timings_; }

  // A copy of the status of the run stored under exactly this text, after
  // collecting its project process when that has ended.
  std::optional<ProjectRuntimeStatus> get(const std::string& directory);

  // Ends every run's process group and waits for it (the host's exit path).
  void stop_all();

  // The run map; take `mutex` first.
  std::mutex mutex;
  std::map<std::string, RuntimeHandle> runs;

 private:
  RuntimeTimings timings_;
};

// Sets the run's stop flag, then takes its process out of the slot. Ending
// what is taken can take seconds, so it happens after every lock is
// released (end_taken_process).
std::optional<ChildProcess> take_run_process(const RuntimeHandle& run);
// Ends a process taken out of its slot and every member left in its group,
// and waits for them. Call with no lock held.
void end_taken_process(std::optional<ChildProcess>& child, std::chrono::milliseconds grace);
// take_run_process, then end_taken_process.
void end_run_process(const RuntimeHandle& run, std::chrono::milliseconds grace);

// Writes the end of a run's project process into its status (the caller
// holds the status lock): idle after a stop, else failed with the worded
// exit and its diagnosis.
void record_project_exit(ProjectRuntimeStatus& status, bool stopped, const ExitStatus& exit);

}  // namespace halvi::project

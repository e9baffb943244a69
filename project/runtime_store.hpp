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

// Ends the process of an ended or replaced run: sets its stop flag, ends the
// slot's process group, waits for it and clears the slot.
void end_run_process(const RuntimeHandle& run, std::chrono::milliseconds grace);

}  // namespace halvi::project

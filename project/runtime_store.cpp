/*
 * Answers a run's status, collecting on the way a project process that has ended, and ends all
 * runs on request. Locks nest in the order store, child slot, status. Whoever moves the child out
 * of its slot is the one who ends it, and that slow part happens after the store and slot locks
 * are released.
 */
#include "project/runtime_store.hpp"

#include <signal.h>

#include "project/supervision.hpp"

namespace halvi::project {

RuntimeHandle RuntimeHandle::create(ProjectRuntimeStatus initial) {
  RuntimeHandle h{std::make_shared<ChildSlot>(), std::make_shared<SharedStatus>(),
                  std::make_shared<std::atomic<bool>>(false)};
  h.status->value = std::move(initial);
  return h;
}

std::optional<ChildProcess> take_run_process(const RuntimeHandle& run) {
  // Set before the child leaves the slot, so a get() that has just collected an exit can still see
  // the stop and record Idle instead of a failure.
  run.stop->store(true);
  std::lock_guard slot(run.child->mutex);
  return std::exchange(run.child->child, std::nullopt);
}

void end_taken_process(std::optional<ChildProcess>& child, std::chrono::milliseconds grace) {
  if (child) child->end_group(grace);
  child.reset();
}

void end_run_process(const RuntimeHandle& run, std::chrono::milliseconds grace) {
  auto child = take_run_process(run);
  end_taken_process(child, grace);
}

// Needs the status lock held by the caller. After a requested stop just the phase changes; message
// and log stay as they are.
void record_project_exit(ProjectRuntimeStatus& s, bool stopped, const ExitStatus& exit) {
  if (stopped) {
    s.phase = ProjectRuntimePhase::Idle;
    return;
  }
  std::string text = exit_failure_text(exit, s.logs);
  s.phase = ProjectRuntimePhase::Failed;
  s.message = text;
  append_runtime_log(s.logs, ProjectRuntimeLogLevel::Error, std::move(text));
}

std::optional<ProjectRuntimeStatus> ProjectRuntimeStore::get(const std::string& directory) {
  RuntimeHandle run;
  std::optional<ChildProcess> ended;
  ExitStatus exit;
  {
    std::lock_guard lock(mutex);
    auto it = runs.find(directory);
    if (it == runs.end()) return std::nullopt;
    run = it->second;
    std::lock_guard slot(run.child->mutex);
    if (run.child->child && run.child->kind == ChildKind::Project) {
      // A failed try_wait and a still-running child both leave the slot filled, so the next get()
      // asks again.
      auto done = run.child->child->try_wait();
      // Taken out of the slot, the end is ours alone to report.
      if (done && *done) {
        exit = **done;
        ended = std::exchange(run.child->child, std::nullopt);
      }
    }
    if (!ended) {
      std::lock_guard status_lock(run.status->mutex);
      return run.status->value;
    }
  }
  // What the process left in its group goes after the locks are released,
  // and the verdict waits for its last output lines.
  end_taken_process(ended, timings_.stop_grace);
  wait_output_drained(*run.status, OUTPUT_DRAIN_LIMIT);
  std::lock_guard status_lock(run.status->mutex);
  record_project_exit(run.status->value, run.stop->load(), exit);
  return run.status->value;
}

void ProjectRuntimeStore::stop_all() {
  std::vector<std::optional<ChildProcess>> taken;
  {
    std::lock_guard lock(mutex);
    // Every group hears SIGTERM first, so the grace periods overlap.
    for (auto& [_, run] : runs) {
      run.stop->store(true);
      std::lock_guard slot(run.child->mutex);
      // The minus sign addresses the whole process group; the pid check matters because kill()
      // with 0 would signal the host's own group.
      if (run.child->child && run.child->child->pid() > 0) ::kill(-run.child->child->pid(), SIGTERM);
    }
    for (auto& [_, run] : runs) taken.push_back(take_run_process(run));
  }
  for (auto& child : taken) end_taken_process(child, timings_.stop_grace);
}

}  // namespace halvi::project

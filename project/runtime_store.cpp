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

void end_run_process(const RuntimeHandle& run, std::chrono::milliseconds grace) {
  run.stop->store(true);
  std::lock_guard slot(run.child->mutex);
  if (run.child->child) {
    run.child->child->end_group(grace);
    run.child->child.reset();
  }
}

std::optional<ProjectRuntimeStatus> ProjectRuntimeStore::get(const std::string& directory) {
  std::lock_guard lock(mutex);
  auto it = runs.find(directory);
  if (it == runs.end()) return std::nullopt;
  const RuntimeHandle& run = it->second;
  std::lock_guard slot(run.child->mutex);
  if (run.child->child && run.child->kind == ChildKind::Project) {
    auto ended = run.child->child->try_wait();
    if (ended && *ended) {
      ExitStatus exit = **ended;
      run.child->child->end_group(timings_.stop_grace);
      std::lock_guard status_lock(run.status->mutex);
      auto& s = run.status->value;
      if (run.stop->load()) {
        s.phase = ProjectRuntimePhase::Idle;
      } else {
        std::string text = exit_failure_text(exit, s.logs);
        s.phase = ProjectRuntimePhase::Failed;
        s.message = text;
        append_runtime_log(s.logs, ProjectRuntimeLogLevel::Error, std::move(text));
      }
      run.child->child.reset();
    }
  }
  std::lock_guard status_lock(run.status->mutex);
  return run.status->value;
}

void ProjectRuntimeStore::stop_all() {
  std::lock_guard lock(mutex);
  // Every group hears SIGTERM first, so the grace periods overlap.
  for (auto& [_, run] : runs) {
    run.stop->store(true);
    std::lock_guard slot(run.child->mutex);
    if (run.child->child && run.child->child->pid() > 0) ::kill(-run.child->child->pid(), SIGTERM);
  }
  for (auto& [_, run] : runs) end_run_process(run, timings_.stop_grace);
}

}  // namespace halvi::project

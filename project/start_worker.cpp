/*
 * Carries out one project start on the calling thread: it runs an install child when node_modules
 * is absent, then starts the project's own command and leaves it to the monitor. Both children
 * pass through the same mutex-guarded slot, and the code that takes a child out of the slot is the
 * one that ends it. Cancelling relies on the stop flag together with that slot. The slot lock and
 * the status lock are not held at the same time here, and a child is ended with neither held.
 */
#include "project/start_worker.hpp"

#include <fmt/format.h>

#include <thread>

#include "project/supervision.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace {

using Level = ProjectRuntimeLogLevel;

constexpr std::string_view INSTALL_CANCELLED = "项目启动已取消";
constexpr std::string_view INSTALL_DEFAULT_DIAGNOSIS = "依赖安装失败，请检查网络或依赖配置";

// Phase, message and log entry change under one lock, so a reader holding it sees them together.
void set_failed(SharedStatus& status, const std::string& text) {
  std::lock_guard lock(status.mutex);
  status.value.phase = ProjectRuntimePhase::Failed;
  status.value.message = text;
  append_runtime_log(status.value.logs, Level::Error, text);
}

void set_stopped(SharedStatus& status) {
  std::lock_guard lock(status.mutex);
  status.value.phase = ProjectRuntimePhase::Idle;
  status.value.message = std::string(MESSAGE_STOPPED);
}

// Puts a freshly started child into the slot unless a stop came first; the
// flag is read under the slot lock, so a stop either finds the child there
// or is seen here.
bool place_child(const RuntimeHandle& run, ChildProcess child, ChildKind kind, const RuntimeTimings& timings) {
  {
    std::lock_guard slot(run.child->mutex);
    if (!run.stop->load()) {
      run.child->child = std::move(child);
      run.child->kind = kind;
      return true;
    }
  }
  // The slot lock is released by now, since ending the group may take as long as the grace period.
  child.end_group(timings.stop_grace);
  return false;
}

}  // namespace

// The Exec form puts `exec` before the command, which fits a single program only. In a configured
// `cd web && npm run dev` it would apply to `cd` alone, so such a command goes through unchanged.
ShellForm start_command_form(const ProjectStartRecipe& recipe) {
  if (strategy_command_source(recipe.strategy) == STRATEGY_CONFIGURED && !is_simple_command(recipe.command))
    return ShellForm::AsIs;
  return ShellForm::Exec;
}

Result<void> run_install_step_if_needed(const ResolvedProjectStartRecipe& recipe, const RuntimeHandle& run,
                                        const RuntimeTimings& timings) {
  if (entry_exists(recipe.working_directory / "node_modules")) {
    push_status_log(*run.status, Level::Success, "依赖检查通过，已检测到 node_modules");
    return {};
  }
  if (!recipe.install_command) {
    push_status_log(*run.status, Level::Warning, "未发现 node_modules，且当前项目没有可自动执行的安装命令");
    return {};
  }
  const std::string& install = *recipe.install_command;
  push_status_log(*run.status, Level::Repair, fmt::format("未发现 node_modules，先自动执行 `{}`", install));
  auto child = spawn_project_process(path_text(recipe.working_directory), install);
  if (!child) return fail(child.error());
  attach_process_output(*child, run.status);
  // On a stop, place_child has already ended the install, so only the error is left to return.
  if (!place_child(run, std::move(*child), ChildKind::Install, timings)) return fail(std::string(INSTALL_CANCELLED));

  while (true) {
    std::this_thread::sleep_for(timings.install_poll);
    bool stopped = run.stop->load();
    std::unique_lock slot(run.child->mutex);
    // The child is moved out under the lock and ended after the unlock, so other users of the slot
    // do not wait for the grace period.
    if (stopped) {
      auto taken = std::exchange(run.child->child, std::nullopt);
      slot.unlock();
      end_taken_process(taken, timings.stop_grace);
      return fail(std::string(INSTALL_CANCELLED));
    }
    // Someone else took the child. This returns success, and run_start_worker then checks the stop
    // flag itself before starting anything.
    if (!run.child->child) return {};
    auto ended = run.child->child->try_wait();
    if (!ended) {
      run.child->child.reset();
      return fail("依赖安装失败：" + ended.error());
    }
    if (!*ended) continue;
    ExitStatus exit = **ended;
    auto taken = std::exchange(run.child->child, std::nullopt);
    slot.unlock();
    // An install that left helpers behind in its group does not keep them.
    end_taken_process(taken, timings.stop_grace);
    wait_output_drained(*run.status, OUTPUT_DRAIN_LIMIT);
    // An install killed by a signal has no code, and an empty optional never equals 0, so it
    // counts as failed and gets the text without a number.
    if (exit.code == 0) {
      push_status_log(*run.status, Level::Success, "依赖安装完成，继续启动项目");
      return {};
    }
    std::optional<std::string> diagnosis;
    {
      std::lock_guard lock(run.status->mutex);
      diagnosis = diagnose_runtime_failure(recent_child_output(run.status->value.logs));
    }
    std::string text = diagnosis.value_or(std::string(INSTALL_DEFAULT_DIAGNOSIS));
    if (exit.code) return fail(fmt::format("{}（安装退出码 {}）", text, *exit.code));
    return fail(text);
  }
}

void run_start_worker(StartWorkerInputs in) {
  const RuntimeHandle& run = in.run;
  auto installed = run_install_step_if_needed(in.recipe, run, in.timings);
  if (!installed) {
    std::lock_guard lock(run.status->mutex);
    // A failure that follows a stop is not reported as Failed.
    if (!run.stop->load()) {
      std::string text = "项目服务器启动失败：" + installed.error();
      run.status->value.phase = ProjectRuntimePhase::Failed;
      run.status->value.message = text;
      append_runtime_log(run.status->value.logs, Level::Error, std::move(text));
    }
    return;
  }
  if (run.stop->load()) {
    set_stopped(*run.status);
    return;
  }
  push_status_log(*run.status, Level::Command, "执行启动命令：" + in.command);
  auto child = spawn_project_process(in.working_directory, in.command, start_command_form(in.recipe.recipe));
  if (!child) {
    set_failed(*run.status, child.error());
    return;
  }
  // This comes before place_child because it takes the pipe ends out of the child object, which is
  // still private to this thread.
  attach_process_output(*child, run.status);
  if (!place_child(run, std::move(*child), ChildKind::Project, in.timings)) {
    set_stopped(*run.status);
    return;
  }
  // The shared pointers are copied rather than moved, because the failure path below still uses
  // `run`.
  auto monitored = monitor_runtime({run.child, run.status, run.stop, std::move(in.preview_candidates),
                                    in.recipe.recipe.guessed_candidates, std::move(in.project_directory),
                                    std::move(in.running_message), std::move(in.timeout_message), in.timings});
  if (!monitored) {
    // Nothing would ever move the run on: end it and say why.
    std::optional<ChildProcess> taken;
    {
      std::lock_guard slot(run.child->mutex);
      taken = std::exchange(run.child->child, std::nullopt);
    }
    end_taken_process(taken, in.timings.stop_grace);
    set_failed(*run.status, "启动失败：无法创建监视线程（" + monitored.error() + "）");
  }
}

}  // namespace halvi::project

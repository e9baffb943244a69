#pragma once
// The start worker: installs missing dependencies, then starts the project's
// command and hands it to the monitor.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "project/runtime_store.hpp"
#include "project/start_recipe.hpp"

namespace halvi::project {

struct StartWorkerInputs {
  ResolvedProjectStartRecipe recipe;
  std::string project_directory;
  std::string command;
  std::string working_directory;
  std::vector<std::string> preview_candidates;
  std::string running_message;
  std::string timeout_message;
  RuntimeHandle run;
  RuntimeTimings timings;
};

// Blocks until the install (when one is needed) is over or stopped.
Result<void> run_install_step_if_needed(const ResolvedProjectStartRecipe& recipe, const RuntimeHandle& run,
                                        const RuntimeTimings& timings);

// The worker's body (runs on the calling thread).
void run_start_worker(StartWorkerInputs inputs);

// The shell form of a run's start command: a configured command that is not
// one plain command is handed to the shell as written.
ShellForm start_command_form(const ProjectStartRecipe& recipe);

}  // namespace halvi::project

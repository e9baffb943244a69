#pragma once
// The IPC commands that start, watch and stop a user's project.
#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/command_registry.hpp"
#include "project/runtime_records.hpp"
#include "project/runtime_store.hpp"

namespace halvi::project {

Result<ProjectRuntimeStatus> start_project_runtime(App& app, ProjectRuntimeStore& store, const std::string& directory,
                                                   const std::optional<std::string>& configured_command);
ProjectRuntimeStatus stop_project_runtime(ProjectRuntimeStore& store, const std::string& directory);
// The status of a directory without a run; never touches the store.
ProjectRuntimeStatus probe_project_runtime(App& app, const std::string& directory,
                                           const std::optional<std::string>& configured_command);
asio::awaitable<Result<ProjectRuntimeStatus>> get_project_runtime_status(App& app,
                                                                         std::shared_ptr<ProjectRuntimeStore> store,
                                                                         std::string directory,
                                                                         std::optional<std::string> configured_command);

}  // namespace halvi::project

namespace halvi {

// get_project_runtime_status (async), start_project_runtime and
// stop_project_runtime (main thread), over the managed ProjectRuntimeStore.
void register_project_runtime_commands(ipc::CommandRegistry& reg);

// Ends every project run still alive (each process group, waited for); the
// host calls it on its final exit. Does nothing without a managed store.
void stop_all_project_runs(App& app);

}  // namespace halvi

/*
 * Offers the git snapshot as an asynchronous IPC command. The handler passes the blocking work to
 * the runtime's blocking pool and awaits its result.
 */
#include "project/snapshot_commands.hpp"

#include "project/snapshot.hpp"

namespace halvi {

void register_snapshot_commands(ipc::CommandRegistry& reg) {
  reg.async("snapshot_project", {"directory", "project_name"},
            [](ipc::CallContext& ctx, std::string directory,
               std::optional<std::string> project_name) -> asio::awaitable<Result<project::SnapshotResult>> {
              // Capturing by reference works because both strings live in the coroutine frame,
              // which outlasts the awaited job.
              auto job = [&directory, &project_name] { return project::snapshot(directory, project_name); };
              co_return co_await ctx.app.runtime().blocking_result(job, "Project snapshot worker failed: ");
            });
}

}  // namespace halvi

#include "project/snapshot_commands.hpp"

#include "project/snapshot.hpp"

namespace halvi {

void register_snapshot_commands(ipc::CommandRegistry& reg) {
  reg.async("snapshot_project", {"directory", "project_name"},
            [](ipc::CallContext& ctx, std::string directory,
               std::optional<std::string> project_name) -> asio::awaitable<Result<project::SnapshotResult>> {
              // The job borrows the arguments from this frame, which outlives
              // the await: g++ 12 destroys the job's closure twice inside the
              // run time's co_await, so it must own nothing.
              auto job = [&directory, &project_name] { return project::snapshot(directory, project_name); };
              co_return co_await ctx.app.runtime().blocking_result(std::move(job), "Project snapshot worker failed: ");
            });
}

}  // namespace halvi

#include "project/handoff_commands.hpp"

#include "project/handoff.hpp"

namespace halvi {

void register_handoff_commands(ipc::CommandRegistry& reg) {
  // Synchronous on the main thread: the page waits for the folder.
  reg.sync("generate_project_handoff", {"directory", "configured_command"},
           [](ipc::CallContext&, std::string directory,
              std::optional<std::string> configured_command) -> Result<project::ProjectHandoffResult> {
             return project::generate_project_handoff(directory, configured_command);
           });
}

}  // namespace halvi

#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// The one table of host commands and typed events, in the bindings' order.
ipc::CommandRegistry make_command_registry();

}  // namespace halvi

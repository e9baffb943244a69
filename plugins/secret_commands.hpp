#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// get_secret, set_secret, delete_secret: the page's server passwords.
void register_secret_commands(ipc::CommandRegistry& reg);

}  // namespace halvi

#pragma once
#include "platform/command_registry.hpp"

namespace halvi {

// store_asset, load_asset and gc_assets.
void register_asset_commands(ipc::CommandRegistry& reg);

}  // namespace halvi

#pragma once
#include <string>

namespace halvi::gtk {

// The page runtime of the IPC bridge, carrying this start's invoke key.
std::string bridge_script(const std::string& invoke_key);

}  // namespace halvi::gtk

#pragma once
#include <memory>
#include <vector>

#include "gtk/application.hpp"
#include "platform/plugin.hpp"

namespace halvi {

// The shell plugins in their one fixed order.
std::vector<std::shared_ptr<ShellPlugin>> make_plugins(gtk::Application& application);

}  // namespace halvi

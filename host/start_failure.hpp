#pragma once
// The message of a failed start, shown in a native dialog for a user who
// started the host from a menu and so sees no standard error.
#include <functional>
#include <string>

namespace halvi {

// Shows the dialog without waiting (main thread); `closed` runs once the user
// has closed it, or at once when there is no display to show it on.
void show_start_failure(const std::string& message, std::function<void()> closed);

}  // namespace halvi

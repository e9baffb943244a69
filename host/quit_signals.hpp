#pragma once
// SIGTERM, SIGINT and SIGHUP (logout, `kill`, a closed terminal) end the
// host the way closing its window does: the page flushes its stores, then
// the normal exit stops the sidecar and every project.
#include "platform/app.hpp"

namespace halvi {

// Handles the three signals on the main loop from now on (main thread).
void install_quit_signals(App& app);

}  // namespace halvi

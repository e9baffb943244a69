#pragma once
#include "host/close_handshake.hpp"
#include "platform/app.hpp"
#include "platform/command_registry.hpp"

namespace halvi {

// Creates the window "main" (or repairs, focuses and unminimises the one
// that exists); main thread. The caller shows, unminimises and focuses it.
Result<void> create_main_window(App& app);

// The close handshake of the main window (process-wide).
CloseHandshake& main_close_handshake(App& app);

// renderer_heartbeat, renderer_close_ready, renderer_close_cancel,
// renderer_close_listening.
void register_window_commands(ipc::CommandRegistry& reg);

}  // namespace halvi

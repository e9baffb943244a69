#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace halvi::gtk {

// The world the relay runs in and the message handler is registered for.
inline constexpr const char* BRIDGE_WORLD = "halvi-bridge";

// Large calls go to this scheme as request bodies (see ipc_scheme.hpp): the
// page's runtime sends a message longer than IPC_LARGE_CALL UTF-16 units to
// IPC_URL.
inline constexpr const char* IPC_SCHEME = "halvi-ipc";
inline constexpr const char* IPC_URL = "halvi-ipc://localhost/";
inline constexpr std::size_t IPC_LARGE_CALL = 64 * 1024;
// A message longer than this goes as several bodies of at most this many
// UTF-16 units: WebKit copies each body on the main thread before our
// handler runs, at a cost that grows faster than its size (some 100 ms for
// 7 MB, under 1 ms for 1 MB).
inline constexpr std::size_t IPC_PIECE = 512 * 1024;

struct BridgeScripts {
  std::string page;   // the page runtime, carrying this start's invoke key
  std::string relay;  // runs in BRIDGE_WORLD and talks to the host
};

BridgeScripts bridge_scripts(const std::string& invoke_key);

// Splits a relayed message into the sending document's origin and the call.
// False when the stamp is missing.
bool split_relayed(std::string_view message, std::string_view& origin, std::string_view& call);

}  // namespace halvi::gtk

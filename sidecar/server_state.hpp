#pragma once
// The sidecar's managed states and the commands around them: the page's
// connection data, the stop handle, and stopping at the host's exit.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "sidecar/command_child.hpp"

namespace halvi::sidecar {

// The sidecar's connection data as the page receives it.
struct ServerReadyData {
  std::string url;                      // "http://127.0.0.1:" + port
  std::optional<std::string> username;  // always "halvi"
  std::optional<std::string> password;  // this start's password
  bool operator==(const ServerReadyData&) const = default;
};
HALVI_RECORD(ServerReadyData, WriteOnly, field("url", &ServerReadyData::url),
             field("username", &ServerReadyData::username), field("password", &ServerReadyData::password))

// Managed state: the connection data, ready once the sidecar's own process
// group is seen listening on the port. Every waiter gets its own copy; a
// promise dropped unset means the data can never arrive ("Failed to get
// sidecar data"), one failed with an error says why after that text.
struct SidecarReady {
  std::shared_future<ServerReadyData> data;
};

// Managed state: the sidecar's stop handle until kill_sidecar takes it.
struct ServerState {
  explicit ServerState(CommandChild child)
      : child(std::move(child)), supervisor_end(this->child->supervisor_end()), pgid(this->child->pgid()) {}
  // The handle of a sidecar started again on a fresh port. False when
  // kill_sidecar has already taken the handle (the host is stopping): the
  // state keeps what it had and the caller stops `next`.
  bool replace(CommandChild next);
  std::mutex mutex;
  std::optional<CommandChild> child;
  // Outlives the handle so the host's final exit can wait for the stop.
  std::shared_ptr<SupervisorEnd> supervisor_end;
  pid_t pgid = -1;
};

// Asks the running sidecar to stop (does not wait). Logs "Server not
// running", "Server state missing" or "Killed server"; a sidecar that had
// already ended is logged as "Server already stopped".
void kill_sidecar(App& app);

// The host's final exit: kill_sidecar, then wait (at most `limit`) until the
// supervisor has carried the stop out, SIGKILL included. A supervisor late
// under load does not leave the sidecar behind: its group then gets SIGKILL
// from here, and the wait goes on for `after_kill`. Answers whether no
// sidecar is left to watch. Must not run on the run time's workers.
bool stop_sidecar_at_exit(App& app, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                          std::chrono::milliseconds after_kill = std::chrono::milliseconds(1000));

// A fresh random version-4 UUID in its 36-character lower-case form, from
// the cryptographic generator.
Result<std::string> generate_password();

}  // namespace halvi::sidecar

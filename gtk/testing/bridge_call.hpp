#pragma once
// Calls through the IPC bridge as the page's script makes them, for tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gtk/ipc_bridge.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi::gtk::testing {

// A message as the page's script writes it: the envelope, a newline, the
// argument object's text.
inline std::string bridge_message(const std::string& cmd, const std::string& args, const std::string& key) {
  return Json{{"cmd", cmd}, {"key", key}}.dump() + "\n" + args;
}

// Sends one message from `sender` and runs the loop until it is answered;
// the answer is {"ok": …} or {"err": …}, or null when none came.
inline Json bridge_call(IpcBridge& bridge, halvi::testing::TestLoop& loop, const std::string& sender,
                        const std::string& message) {
  std::optional<std::string> reply;
  bridge.handle(
      "main", sender, message,
      [&](std::string r) {
        reply = std::move(r);
        loop.quit();
      },
      [](std::uint64_t, Json) {});
  // A reply given at once leaves a quit behind: loop until this one is here.
  while (!reply)
    if (!loop.run_until_quit()) {
      ADD_FAILURE() << cut_for_log(message, 60) << " never answered";
      return Json();
    }
  return *parse_json(*reply);
}

}  // namespace halvi::gtk::testing

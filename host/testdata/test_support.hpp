#pragma once
// Shared by the host's tests: a registry harness that answers sync and
// async commands alike (temporary folders and files are base's).
#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "host/host_commands.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi::testing {

struct CommandHarness {
  TempDir data;
  Runtime rt{2, 2};
  TestLoop loop{rt};
  App app{"dev.halvi.desktop", AppPaths{data.path(), data.path(), data.path(), data.path() / "logs"}, rt};
  ipc::CommandRegistry reg;

  CommandHarness() { register_host_commands(reg); }
  ~CommandHarness() { rt.shutdown(); }

  // The command's answer; the loop runs until it arrives (async commands).
  Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    std::optional<Result<Json>> answer;
    bool in_loop = false;
    ipc::Invoke inv{cmd,
                    std::move(args),
                    "main",
                    [&](Result<Json> r) {
                      answer = std::move(r);
                      if (in_loop) loop.quit();
                    },
                    {}};
    if (!reg.dispatch(app, std::move(inv))) return fail("Command " + cmd + " not found");
    in_loop = true;
    if (!answer) loop.run_until_quit();
    if (!answer) return fail("no answer");
    return *answer;
  }
};

}  // namespace halvi::testing

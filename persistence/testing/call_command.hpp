#pragma once
// Calls a registered command as the page does and waits on the test loop for its answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/command_registry.hpp"
#include "platform/testing/test_loop.hpp"

namespace halvi::persistence::testing {

inline Result<Json> call_command(ipc::CommandRegistry& reg, App& app, halvi::testing::TestLoop& loop,
                                 const std::string& cmd, Json args) {
  std::optional<Result<Json>> answer;
  ipc::Invoke inv{cmd,
                  std::move(args),
                  "main",
                  [&](Result<Json> r) {
                    answer = std::move(r);
                    loop.quit();
                  },
                  {}};
  EXPECT_TRUE(reg.dispatch(app, std::move(inv))) << cmd;
  // An answer given at once leaves a quit behind: loop until this one is here.
  while (!answer)
    if (!loop.run_until_quit()) {
      ADD_FAILURE() << cmd << " never answered";
      break;
    }
  return answer.value_or(fail("no answer"));
}

}  // namespace halvi::persistence::testing

#pragma once
// Crash injection for the persistence tests. The test binary defines the
// file-changing libc calls itself (rename, unlink, open for writing, write,
// fsync, mkdir, copy_file_range); its definitions take the place of libc's
// for the code linked into it, so a forked child can be killed with SIGKILL
// right at its k-th such call. A killed write first writes half its bytes,
// as a torn write would.
#include <functional>

namespace halvi::persistence::testing {

// Runs `scenario` in a child killed at its k-th file-changing call (k >= 1).
// Answers true when the child was killed there, false when it finished
// first (so k was past its last call). The scenario answers whether it
// reached its end without an error; a false answer fails the test.
bool run_killed_at(long k, const std::function<bool()>& scenario);

}  // namespace halvi::persistence::testing

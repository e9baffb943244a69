#pragma once

namespace halvi {

// Assembles the application shell and runs its event loop; ends the process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace halvi

#pragma once

namespace halvi {

// Assembles the GTK application and runs its event loop; ends the process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace halvi

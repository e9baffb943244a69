#include "host/linux_display.hpp"
#include "host/run.hpp"

int main(int argc, char** argv) {
  // The display environment must be settled before the toolkit starts.
  halvi::configure_display_environment();
  halvi::run(argc, argv);
}

#include "gtk/rendering_mode.hpp"
#include "host/linux_display.hpp"
#include "host/run.hpp"

int main(int argc, char** argv) {
  // The display environment must be settled before the toolkit starts.
  halvi::configure_display_environment();
  // Its answer is wanted when the window's view is made; found meanwhile,
  // once the environment is written (the driver reads it).
  halvi::gtk::start_gl_probe();
  halvi::run(argc, argv);
}

// Build tool: writes the page's typed bindings from the host's command registry.
// Usage: halvi-bindgen <out.ts>
#include <fstream>
#include <iostream>

#include "host/all_commands.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: halvi-bindgen <out.ts>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << halvi::make_command_registry().bindings_ts();
  return out ? 0 : 1;
}

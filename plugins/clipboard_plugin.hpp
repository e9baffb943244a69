#pragma once
// The clipboard plugin's `read_image` and the image resources it answers
// (raw RGBA and size), freed through the resources plugin.
#include <cstdint>
#include <string>

#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "platform/record.hpp"

namespace halvi::plugins {

// What `size` answers.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
HALVI_RECORD(ImageSize, WriteOnly, field("width", &ImageSize::width), field("height", &ImageSize::height))

struct ImageResource {
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ClipboardPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "clipboard-manager"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

class ImagePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "image"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins

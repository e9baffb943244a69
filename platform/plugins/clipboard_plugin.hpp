#pragma once
// The clipboard plugin's `read_image` and the image resources it answers
// (raw RGBA and size), freed through the resources plugin.
#include <cstdint>
#include <string>

#include "platform/plugin.hpp"

namespace halvi::plugins {

struct ImageResource {
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ClipboardPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "clipboard-manager"; }
  bool handle(App& app, PluginCall& call) override;
};

class ImagePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "image"; }
  bool handle(App& app, PluginCall& call) override;
};

}  // namespace halvi::plugins

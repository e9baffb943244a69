#pragma once
// Title-bar controls for windows without system decorations: minimise,
// maximise and close buttons in the page, and dragging the window by the
// page's drag regions. Windows with system decorations get nothing.
#include "platform/plugin.hpp"

namespace halvi::plugins {

class DecorationsPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "decorations"; }
  std::optional<std::string> initialization_script() const override;
};

}  // namespace halvi::plugins

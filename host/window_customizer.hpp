#pragma once
#include "platform/plugin.hpp"

namespace halvi {

// Removes WebKit's pinch-zoom gesture handlers so touch pinches do not zoom
// the page; the page's own zoom keys keep working.
class PinchZoomDisablePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "Does not matter here"; }
  void window_created(App& app, const std::string& label, void* gtk_window, void* webview) override;
};

}  // namespace halvi

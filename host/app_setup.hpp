#pragma once
// What the start-up task needs of the assembled application.
#include <memory>

#include "config/app_context.hpp"
#include "gtk/application.hpp"
#include "platform/app.hpp"

namespace halvi {

// The application and context, managed so the start-up task can create windows.
struct ApplicationHandle {
  gtk::Application* application = nullptr;
  const config::AppContext* context = nullptr;
};

// Fatal start-up failure: the message, a colon and the cause at error level,
// then the ordinary exit with status 101 (so a started sidecar is stopped).
void exit_fatal(App& app, const std::string& message);

}  // namespace halvi

namespace halvi {

// Saves one window's state through the window-state plugin (main thread);
// registered by that plugin when it starts.
struct WindowStateSaver {
  std::function<void(const std::string& label)> save;
};

}  // namespace halvi

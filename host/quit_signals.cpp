#include "host/quit_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <string>

#include "host/app_setup.hpp"
#include "platform/log.hpp"

namespace halvi {

namespace {

constexpr const char* TARGET = "halvi_lib";
// A page that holds the close back (or never answers) does not keep a
// signalled host alive past this.
constexpr guint QUIT_LIMIT_SECONDS = 12;

struct QuitSignal {
  App* app;
  int signal;
};

gtk::Application* application_of(App& app) {
  auto handle = app.try_state<ApplicationHandle>();
  return handle ? handle->application : nullptr;
}

gboolean quit_now(gpointer data) {
  auto* app = static_cast<App*>(data);
  log::warn(TARGET, "Quitting without the page's answer");
  if (auto* application = application_of(*app)) application->quit(0);
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
  auto* q = static_cast<QuitSignal*>(data);
  static bool quitting = false;
  log::info(TARGET, "Received signal, quitting", {{"signal", std::to_string(q->signal)}});
  gtk::Application* application = application_of(*q->app);
  if (!application) return G_SOURCE_CONTINUE;
  auto main = application->find_window("main");
  if (quitting || !main || !main->gtk_window()) {
    // Nothing to flush, or asked a second time: the normal exit at once.
    application->quit(0);
    return G_SOURCE_CONTINUE;
  }
  quitting = true;
  // A close request like the user's: the close handshake runs first.
  gtk_window_close(main->gtk_window());
  g_timeout_add_seconds(QUIT_LIMIT_SECONDS, quit_now, q->app);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void install_quit_signals(App& app) {
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, s, on_signal, new QuitSignal{&app, s},
                           [](gpointer data) { delete static_cast<QuitSignal*>(data); });
}

}  // namespace halvi

/*
 * Queues closures as one-shot sources on GLib's default main context, with MainPoster checking its
 * owner's liveness only when the closure runs.
 */
#include "gtk/main_thread.hpp"

#include <glib.h>

#include <utility>

namespace halvi::gtk {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // The destroy notify frees the closure, so one whose source is removed unrun is freed too.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void MainPoster::post(std::function<void()> fn) const {
  // A strong copy here would keep the flag alive, and the expiry check would never drop anything.
  std::weak_ptr<bool> alive = alive_;
  post_to_main([alive, fn = std::move(fn)] {
    if (!alive.expired()) fn();
  });
}

}  // namespace halvi::gtk

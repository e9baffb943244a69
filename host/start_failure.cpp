#include "host/start_failure.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace halvi {

void show_start_failure(const std::string& message, std::function<void()> closed) {
  // Before the toolkit has its display (or in a test without one) there is
  // nothing to show the dialog on.
  if (gdk_display_get_default() == nullptr) {
    if (closed) closed();
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Halvi could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Halvi");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  using Closed = std::function<void()>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        // A copy: destroying the dialog lets go of the handler's data.
        Closed done = *static_cast<Closed*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (done) done();
      }),
      new Closed(std::move(closed)), [](gpointer data, GClosure*) { delete static_cast<Closed*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace halvi

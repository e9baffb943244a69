/*
 * Shows GTK file choosers and message boxes for the page without blocking the main loop.
 * DialogPlugin::handle picks the kind of dialog from the command, and the options come from the
 * call's JSON. The state needed for the answer is allocated on the heap, passed to the "response"
 * handler as its data, and freed there. File choosers and questions reply from that handler, while
 * a plain message replies as soon as it is shown.
 */
#include "platform/plugins/dialog_plugin.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/plugins/call_args.hpp"
#include "platform/plugins/window_plugin.hpp"

namespace halvi::plugins {

namespace {

using Reply = std::function<void(Result<Json>)>;

// Answers null when the calling window is not found; the dialog then opens without a parent.
GtkWindow* parent_of(App& app, const PluginCall& call) {
  auto w = toolkit_window(app, call.window);
  return w ? (*w)->gtk_window() : nullptr;
}

// A value of another type gives the fallback, just like a missing key.
std::string text_of(const Json& object, const char* key, std::string fallback = {}) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Frees the path strings as well as the list nodes, since GTK hands over both.
void free_file_list(GSList* files) { g_slist_free_full(files, g_free); }
using FileList = std::unique_ptr<GSList, void (*)(GSList*)>;

// Owns the dialog until it answers.
struct Chooser {
  // A native chooser is a plain GObject and not a widget, so no window keeps it alive; this
  // reference does.
  gtk::GObjectPtr<GtkFileChooserNative> native;
  Reply reply;
  bool multiple;
};

void show_chooser(GtkFileChooserNative* native, Reply reply, bool multiple) {
  auto* chooser = new Chooser{gtk::GObjectPtr<GtkFileChooserNative>(native), std::move(reply), multiple};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     // From here the handler owns the Chooser, which frees it on every way out.
                     std::unique_ptr<Chooser> c(static_cast<Chooser*>(data));
                     // Stays null when the user cancels, so the page can tell that from a choice.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       FileList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)), free_file_list);
                       Json list = Json::array();
                       for (GSList* f = files.get(); f; f = f->next) list.push_back(static_cast<char*>(f->data));
                       // With `multiple`, one chosen file still answers an array of one; otherwise
                       // the answer is the bare path.
                       if (c->multiple)
                         answer = list;
                       else if (!list.empty())
                         answer = list.front();
                     }
                     // The handler's data is about to be freed, so no further response may reach
                     // it.
                     g_signal_handlers_disconnect_by_data(dialog, data);
                     // The reply is moved out first because resetting `c` destroys the Chooser
                     // that holds it.
                     auto reply = std::move(c->reply);
                     c.reset();  // the dialog goes before the page hears the answer
                     reply(std::move(answer));
                   }),
                   chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// An existing directory becomes the start folder. Otherwise "/tmp/out.txt" opens "/tmp" and, when
// saving, suggests "out.txt"; a bare "out.txt" sets just the name.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  namespace fs = std::filesystem;
  if (path.empty()) return;
  std::error_code ec;
  // With the error code, a path that does not exist or cannot be read gives false here instead of
  // an exception.
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  fs::path p(path);
  if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

bool open_dialog(App& app, PluginCall& call, bool save) {
  auto options = object_arg(call, "options");
  // A call with bad options is still a handled call: it gets an error reply and the result is
  // true.
  if (!options) return answer(call, [&]() -> Result<Json> { return fail(options.error()); });
  const Json& o = **options;
  // Saving always picks one file, so both flags are ignored for it.
  bool directory = !save && flag_of(o, "directory");
  bool multiple = !save && flag_of(o, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(o, "title");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent_of(app, call), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  set_default_path(chooser, text_of(o, "defaultPath"), save);
  show_chooser(native, call.reply, multiple);
  return true;
}

struct Message {
  Reply reply;
  bool question;
};

bool message_dialog(App& app, PluginCall& call, bool question) {
  auto message = string_arg(call, "message");
  if (!message) return answer(call, [&]() -> Result<Json> { return fail(message.error()); });
  std::string kind = text_of(call.args, "kind", "info");
  // An explicit "error" or "warning" wins over the question icon: `ask` with kind "warning" shows
  // the warning icon but keeps the Yes and No buttons.
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                        : question          ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
  // The text is passed through "%s" so that a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(app, call), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_of(call.args, "title").c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Message> m(static_cast<Message*>(data));
                     // Disconnected before the dialog is destroyed, so that nothing can call back
                     // with the data `m` is about to free.
                     g_signal_handlers_disconnect_by_data(d, data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Anything but Yes answers false, closing the window included. A plain
                     // message was already answered when it was shown, so it must not reply again.
                     if (m->question) m->reply(Json(response == GTK_RESPONSE_YES));
                   }),
                   (new Message{call.reply, question}));
  gtk_widget_show(dialog);
  // A message answers once it is shown; the page does not wait for the user.
  if (!question) call.reply(Json(nullptr));
  return true;
}

}  // namespace

bool DialogPlugin::handle(App& app, PluginCall& call) {
  const std::string& cmd = call.command;
  if (cmd == "open" || cmd == "save") return open_dialog(app, call, cmd == "save");
  if (cmd == "message") return message_dialog(app, call, false);
  if (cmd == "ask" || cmd == "confirm") return message_dialog(app, call, true);
  // Nothing has been replied at this point; false says that the command is not one of this
  // plugin's.
  return false;
}

}  // namespace halvi::plugins

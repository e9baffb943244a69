/*
 * Shows GTK file choosers and message boxes for page commands without blocking the main loop. A
 * handler builds the dialog, shows it and returns; a heap object tied to the response signal
 * carries the reply until the user acts. open and save share one chooser path that answers Json, a
 * path, a list of paths or null, which each command converts to its own reply type. message, ask
 * and confirm share message_dialog, and only the last two wait for the user's answer.
 */
#include "plugins/dialog_plugin.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "gtk/gobject_ptr.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/window_plugin.hpp"

namespace halvi::plugins {

using ipc::CallContext;

namespace {

GtkWindow* parent_of(App& app, const CallContext& ctx) {
  // A failed lookup gives nullptr, which GTK accepts as a dialog without a parent.
  auto w = toolkit_window(app, ctx.window);
  return w ? (*w)->gtk_window() : nullptr;
}

// The list nodes and the filename strings are allocated separately, so both have to be freed.
void free_file_list(GSList* files) { g_slist_free_full(files, g_free); }
using FileList = std::unique_ptr<GSList, void (*)(GSList*)>;

// Owns the dialog until it answers.
struct Chooser {
  gtk::GObjectPtr<GtkFileChooserNative> native;
  ipc::Reply<Json> reply;
  bool multiple;
};

// Takes over the caller's reference to native. GTK keeps none of its own for a native dialog, so
// the Chooser has to hold it while the dialog is on screen.
void show_chooser(GtkFileChooserNative* native, ipc::Reply<Json> reply, bool multiple) {
  auto* chooser = new Chooser{gtk::GObjectPtr<GtkFileChooserNative>(native), std::move(reply), multiple};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Chooser> c(static_cast<Chooser*>(data));
                     // Stays null when the user cancels or closes the dialog, so a dismissal is an
                     // ordinary answer and not an error.
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       FileList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)), free_file_list);
                       Json list = Json::array();
                       for (GSList* f = files.get(); f; f = f->next) list.push_back(static_cast<char*>(f->data));
                       // With multiple set, even a single chosen file comes back as a list:
                       // picking /a answers ["/a"], where a single pick answers "/a".
                       if (c->multiple)
                         answer = list;
                       else if (!list.empty())
                         answer = list.front();
                     }
                     // Matches the handler by its data pointer, so this comes before the Chooser
                     // is freed; a further response then can't reach freed memory.
                     g_signal_handlers_disconnect_by_data(dialog, data);
                     // The reply is moved out first because the reset below destroys the Chooser
                     // that holds it.
                     auto reply = std::move(c->reply);
                     c.reset();  // the dialog goes before the page hears the answer
                     reply(std::move(answer));
                   }),
                   chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Points the chooser at a starting place. An existing directory is opened as it is; otherwise the
// parent folder is opened and, when saving, the last part becomes the suggested name. With save,
// /home/u/a.txt opens /home/u and suggests a.txt, while a bare a.txt only sets the name.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  namespace fs = std::filesystem;
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that can't be examined is
  // treated as a file path.
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  fs::path p(path);
  if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

enum class Pick { One, Many };

void open_chooser(CallContext& ctx, ipc::Reply<Json> reply, GtkFileChooserAction action, const std::string& title,
                  Pick pick, const std::string& default_path) {
  const bool multiple = pick == Pick::Many;
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  // The null labels leave GTK's default accept and cancel buttons.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent_of(ctx.app, ctx), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  set_default_path(chooser, default_path, save);
  show_chooser(native, std::move(reply), multiple);
}

// Shows a message or a yes/no question; `answer` hears the question's
// answer, a message answers at once.
enum class Asks { Nothing, YesOrNo };

void message_dialog(CallContext& ctx, const std::string& message, const std::optional<std::string>& title,
                    std::optional<MessageKind> kind, std::function<void(bool)> answer, Asks asks) {
  const bool question = asks == Asks::YesOrNo;
  // An explicit error or warning kind wins over the question icon. A question with no kind, or
  // with Info, gets the question icon, so ask with Warning shows a warning with Yes and No
  // buttons.
  MessageKind k = kind.value_or(MessageKind::Info);
  GtkMessageType type = k == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : k == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : question                  ? GTK_MESSAGE_QUESTION
                                                    : GTK_MESSAGE_INFO;
  // The message goes in as an argument to "%s", so a percent sign in the page's text is shown
  // literally and not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_of(ctx.app, ctx), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.value_or("").c_str());
  using Answer = std::function<void(bool)>;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Owns the heap copy of the callback, which is freed after it has run.
                     // Closing the window gives a response other than YES and so counts as false.
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     g_signal_handlers_disconnect_by_data(d, data);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*a)(response == GTK_RESPONSE_YES);
                   }),
                   new Answer(std::move(answer)));
  gtk_widget_show(dialog);
}

std::string dialog_command(std::string_view command) { return plugin_command("dialog", command); }

}  // namespace

void DialogPlugin::register_commands(ipc::CommandRegistry& reg) {
  reg.deferred(dialog_command("open"), {"options"},
               [](CallContext& ctx, ipc::Reply<OpenDialogAnswer> reply, OpenDialogOptions o) {
                 // Copied out, not moved: g++ 12 takes a move out of the
                 // Result for a read of uninitialised memory and warns.
                 ipc::Reply<Json> any([reply](const Result<Json>& r) {
                   if (!r) return reply(fail(r.error()));
                   reply(OpenDialogAnswer{r.value()});
                 });
                 open_chooser(ctx, std::move(any),
                              o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                              o.title, o.multiple ? Pick::Many : Pick::One, "");
               });
  reg.deferred(dialog_command("save"), {"options"},
               [](CallContext& ctx, ipc::Reply<std::optional<std::string>> reply, SaveDialogOptions o) {
                 // The chooser answers a path or null; never a list here.
                 ipc::Reply<Json> any([reply](Result<Json> r) {
                   if (!r) return reply(fail(r.error()));
                   reply(r->is_string() ? std::optional(r->get<std::string>()) : std::nullopt);
                 });
                 open_chooser(ctx, std::move(any), GTK_FILE_CHOOSER_ACTION_SAVE, o.title, Pick::One,
                              o.default_path.value_or(""));
               });
  // A message answers once it is shown; the page does not wait for the user.
  reg.sync(dialog_command("message"), {"message", "title", "kind"},
           [](CallContext& ctx, std::string message, std::optional<std::string> title,
              std::optional<MessageKind> kind) -> Result<void> {
             // The callback is empty but still needed, because message_dialog calls it when the
             // user closes the box, long after this command has answered.
             message_dialog(
                 ctx, message, title, kind, [](bool) {}, Asks::Nothing);
             return {};
           });
  // Both names get the same handler and the same Yes and No buttons; the reply is sent only from
  // the response callback.
  for (const char* name : {"ask", "confirm"})
    reg.deferred(dialog_command(name), {"message", "title", "kind"},
                 [](CallContext& ctx, ipc::Reply<bool> reply, std::string message, std::optional<std::string> title,
                    std::optional<MessageKind> kind) {
                   message_dialog(
                       ctx, message, title, kind, [reply](bool yes) { reply(yes); }, Asks::YesOrNo);
                 });
}

}  // namespace halvi::plugins

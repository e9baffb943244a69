/*
 * Remembers each window's size, place and maximised or full-screen state in a JSON file and puts
 * them back when a window of the same label is created. GTK signals feed `capture`, which updates
 * the records in memory; `save` queues their text for a single background writer, and exit writes
 * them directly. One mutex guards the records and another the queued text. Where both are needed
 * the write mutex is taken first, and new code must keep that order. A saved place is fitted onto
 * the monitors present before it is used.
 */
#include "plugins/window_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/file_read.hpp"
#include "base/file_write.hpp"
#include "platform/log.hpp"
#include "plugins/plugin_commands.hpp"
#include "plugins/window_plugin.hpp"

namespace halvi::plugins {

namespace {
constexpr const char* SKIPPED_LABEL = "loading";

// Uses the work area, which leaves out panels and docks. Empty areas are dropped, so the fitting
// can count on positive sizes; without a display the list is empty and the record is used as
// saved.
std::vector<ScreenArea> present_monitors(GtkWindow* window) {
  std::vector<ScreenArea> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle a{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &a);
    if (a.width > 0 && a.height > 0) out.push_back({a.x, a.y, a.width, a.height});
  }
  return out;
}

// Size and place are set before maximising or full screen, so that leaving those states has
// somewhere to return to. Both flags are applied in either direction, because a restore may meet a
// window that is maximised while its record is not.
void apply(GtkWindow* window, const WindowRecord& saved) {
  WindowRecord r = fit_onto_monitors(saved, present_monitors(window));
  gtk_window_set_default_size(window, r.width, r.height);
  gtk_window_resize(window, r.width, r.height);
  gtk_window_move(window, r.x, r.y);
  if (r.maximized)
    gtk_window_maximize(window);
  else
    gtk_window_unmaximize(window);
  if (r.fullscreen)
    gtk_window_fullscreen(window);
  else
    gtk_window_unfullscreen(window);
}

// Holds a bare pointer to the store, which must therefore outlive the windows it tracks.
struct Tracked {
  WindowStateStore* store;
  std::string label;
};
}  // namespace

// Chooses the monitor that shows most of the window, or the nearest one when none shows it, then
// shrinks and shifts the window until it lies wholly inside.
WindowRecord fit_onto_monitors(WindowRecord r, const std::vector<ScreenArea>& monitors) {
  if (monitors.empty()) return r;
  // The saved file is outside input: a place near the ends of int must not
  // overflow, so every sum is taken in 64 bits.
  using Int64 = std::int64_t;
  const Int64 x = r.x, y = r.y, w = r.width, h = r.height;
  // For a window 800 wide at x 1800 beside two monitors 1920 wide, 120 columns lie on the first
  // and 680 on the second, so with equal heights the second wins.
  auto overlap = [&](const ScreenArea& m) {
    Int64 ow = std::min(x + w, Int64{m.x} + m.width) - std::max(x, Int64{m.x});
    Int64 oh = std::min(y + h, Int64{m.y} + m.height) - std::max(y, Int64{m.y});
    return ow > 0 && oh > 0 ? ow * oh : Int64{0};
  };
  // Squared distance between the window's centre and the monitor. Each
  // component can reach 2^33, whose square does not fit in 64 bits; only the
  // order matters here, which a double keeps.
  auto distance = [&](const ScreenArea& m) {
    Int64 cx = x + w / 2, cy = y + h / 2;
    // Zero when the centre is within the monitor's span, otherwise the gap to the nearer edge: a
    // centre at 2500 is 580 away from a monitor that spans 0 to 1920.
    auto dx = static_cast<double>(std::max({Int64{m.x} - cx, Int64{0}, cx - (Int64{m.x} + m.width)}));
    auto dy = static_cast<double>(std::max({Int64{m.y} - cy, Int64{0}, cy - (Int64{m.y} + m.height)}));
    return dx * dx + dy * dy;
  };
  // Both comparisons are strict, so on a tie the earlier monitor stays. Distance counts only while
  // neither monitor shows any of the window.
  const ScreenArea* best = &monitors.front();
  for (auto& m : monitors)
    if (overlap(m) > overlap(*best) || (overlap(*best) == 0 && overlap(m) == 0 && distance(m) < distance(*best)))
      best = &m;
  const ScreenArea& m = *best;
  auto to_int = [](Int64 v) {
    return static_cast<int>(std::clamp<Int64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  // The size is cut before the place is clamped: as fw is at most the monitor's width, the upper
  // bound below cannot fall under the lower one, which std::clamp requires. On a 1920 by 1080
  // monitor at 0, 0, a window of 2500 by 900 at 300, 400 becomes 1920 by 900 at 0, 180.
  const Int64 fw = std::min(w, Int64{m.width}), fh = std::min(h, Int64{m.height});
  r.width = to_int(fw);
  r.height = to_int(fh);
  r.x = to_int(std::clamp(x, Int64{m.x}, Int64{m.x} + m.width - fw));
  r.y = to_int(std::clamp(y, Int64{m.y}, Int64{m.y} + m.height - fh));
  return r;
}

// Text that is not a JSON object gives an empty map, while a bad entry loses only itself.
std::map<std::string, WindowRecord> parse_window_state(const std::string& text) {
  std::map<std::string, WindowRecord> out;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  for (auto& [label, v] : parsed->items()) {
    if (!v.is_object()) continue;
    // Numbers beyond int are held at its ends rather than wrapped, so a
    // huge size stays huge (and is fitted) and never turns negative.
    auto num = [&](const char* k) -> std::optional<int> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      // Unsigned numbers are compared as unsigned, since the largest would turn negative in a
      // signed 64-bit read. 4294967296 becomes 2147483647.
      if (it->is_number_unsigned())
        return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<int>::max()));
      return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    };
    // Anything but a JSON true counts as false, a missing key included.
    auto flag = [&](const char* k) {
      auto it = v.find(k);
      return it != v.end() && it->is_boolean() && it->get<bool>();
    };
    auto w = num("width"), h = num("height"), x = num("x"), y = num("y");
    // An entry needs a positive width and height to be of use; a missing x or y falls back to 0.
    if (!w || !h || *w <= 0 || *h <= 0) continue;
    out[label] = {*w, *h, x.value_or(0), y.value_or(0), flag("maximized"), flag("fullscreen")};
  }
  return out;
}

// The key names must match those parse_window_state looks for, or the values are lost on the next
// start.
std::string serialize_window_state(const std::map<std::string, WindowRecord>& records) {
  Json out = Json::object();
  for (auto& [label, r] : records)
    out[label] = {{"width", r.width}, {"height", r.height},       {"x", r.x},
                  {"y", r.y},         {"maximized", r.maximized}, {"fullscreen", r.fullscreen}};
  return out.dump(2);
}

// Reads and parses before taking the lock, and leaves the records alone when the file cannot be
// read.
void WindowStateStore::load() {
  auto text = read_file(file_);
  if (!text) return;
  auto records = parse_window_state(*text);
  std::lock_guard lock(mutex_);
  records_ = std::move(records);
}

// Answers a copy, so the caller can apply it without holding the lock that capture takes.
std::optional<WindowRecord> WindowStateStore::record(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::capture(const std::string& label, GtkWindow* window) {
  if (label == SKIPPED_LABEL || !window) return;
  // There is no GdkWindow before the widget is realised; the window then counts as being in none
  // of the three states.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  bool fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  bool iconified = state & GDK_WINDOW_STATE_ICONIFIED;
  std::lock_guard lock(mutex_);
  // Creates the record on first sight. As long as its width is not positive there is no earlier
  // size to keep, so even a maximised window is measured.
  WindowRecord& r = records_[label];
  // A maximised, full-screen or minimised window keeps the size and place it
  // had before, so that leaving that state later goes back there.
  if (!(maximized || fullscreen || iconified) || r.width <= 0) {
    gtk_window_get_size(window, &r.width, &r.height);
    gtk_window_get_position(window, &r.x, &r.y);
  }
  // Minimising leaves both flags as they were, so a maximised window closed while minimised still
  // comes back maximised.
  if (!iconified) {
    r.maximized = maximized;
    r.fullscreen = fullscreen;
  }
}

// Restores the saved record, if there is one, and from then on captures the window whenever it
// moves, resizes, changes state or is asked to close.
void WindowStateStore::track(const std::string& label, GtkWindow* window) {
  if (label == SKIPPED_LABEL) return;
  if (auto r = record(label)) apply(window, *r);
  auto* tracked = new Tracked{this, label};
  auto follow = +[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
    auto* t = static_cast<Tracked*>(data);
    // Events of a window that is not mapped are passed by, so they cannot overwrite the saved
    // place. FALSE lets the event go on to other handlers, and for delete-event lets the close
    // proceed.
    if (gtk_widget_get_mapped(w)) t->store->capture(t->label, GTK_WINDOW(w));
    return FALSE;
  };
  g_signal_connect(window, "configure-event", G_CALLBACK(follow), tracked);
  g_signal_connect(window, "window-state-event", G_CALLBACK(follow), tracked);
  // The state at the moment the window is asked to close is what a closed
  // window leaves behind for the save at exit.
  g_signal_connect(window, "delete-event", G_CALLBACK(follow), tracked);
  // This connection owns `tracked`. On destroy all handlers with that data are disconnected, this
  // one included, and the notifier frees it once the closure is let go.
  g_signal_connect_data(
      window, "destroy",
      G_CALLBACK(+[](GtkWidget* w, gpointer data) { g_signal_handlers_disconnect_by_data(w, data); }), tracked,
      [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags(0));
}

std::string WindowStateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return serialize_window_state(records_);
}

// Only one writer runs at a time. If it is busy, the new text replaces whatever is queued and the
// writer picks it up: three saves during one write lead to one more write, with the last state.
void WindowStateStore::save(const std::string& label, GtkWindow* window) {
  capture(label, window);
  {
    std::lock_guard lock(write_mutex_);
    pending_ = snapshot();
    if (writing_) return;
    writing_ = true;
  }
  // The flag is already set and the lock released here, which matters when there is no post_write:
  // write_latest then runs on this thread and takes the same mutex.
  if (post_write)
    post_write([this] { write_latest(); });
  else
    write_latest();
}

void WindowStateStore::write_latest() {
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(write_mutex_);
      // The flag is cleared under the lock that found the queue empty, so a save arriving now
      // either is seen by this loop or starts a writer of its own.
      if (!pending_) {
        writing_ = false;
        return;
      }
      // Takes the text out and drops the lock before the disk work, so save does not wait for a
      // write.
      text = std::move(*pending_);
      pending_.reset();
    }
    (void)create_dir_all(file_.parent_path(), PRIVATE_DIR_MODE);
    if (auto r = write_file_atomic(file_, text); !r)
      log::debug("halvi_lib::windows", "Failed to save the window state", {{"error", r.error()}});
  }
}

// Writes the current records on the calling thread and hands any failure back, where the
// background writer only logs it.
Result<void> WindowStateStore::write_now() {
  (void)create_dir_all(file_.parent_path(), PRIVATE_DIR_MODE);
  std::lock_guard lock(write_mutex_);
  // The snapshot below covers whatever was queued, so a writer that starts later finds nothing to
  // do.
  pending_.reset();
  return write_file_atomic(file_, snapshot());
}

// Loads the file before the store is shared. Handing it to the app lets save_window_state find it
// without the plugin.
Result<void> WindowStatePlugin::initialize(App& app) {
  store_ = std::make_shared<WindowStateStore>(app.paths().config_dir / WINDOW_STATE_FILE);
  store_->load();
  Runtime& rt = app.runtime();
  // Holds the runtime by reference, so the runtime must outlive this callback; on_exit clears it.
  store_->post_write = [&rt](std::function<void()> fn) { rt.post_blocking(std::move(fn)); };
  app.manage(store_);
  return {};
}

void WindowStatePlugin::window_created(App&, const std::string& label, void* gtk_window, void*) {
  if (store_) store_->track(label, static_cast<GtkWindow*>(gtk_window));
}

// Captures the windows that are still open, then writes once directly. Windows closed earlier are
// covered by the records their last events left.
void WindowStatePlugin::on_exit(App& app) {
  if (!store_) return;
  for (auto& w : app.windows())
    if (auto t = std::dynamic_pointer_cast<gtk::GtkAppWindow>(w); t && t->gtk_window())
      store_->save(t->label(), t->gtk_window());
  // The background writer may be gone by the time it would run.
  store_->post_write = nullptr;
  if (auto r = store_->write_now(); !r)
    log::warn("halvi_lib::windows", "Failed to save the window state", {{"error", r.error()}});
}

void WindowStatePlugin::register_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  reg.sync(plugin_command("window-state", "filename"), {},
           [](CallContext&) -> Result<std::string> { return std::string(WINDOW_STATE_FILE); });
  // Answers without waiting for the background write, whose failure goes to the log and not to the
  // page.
  reg.sync(plugin_command("window-state", "save_window_state"), {}, [](CallContext& ctx) -> Result<void> {
    auto* self = TRY(ctx.plugin_as<WindowStatePlugin>());
    if (!self->store_) return fail("window state is not available");
    for (auto& w : ctx.app.windows()) save_window_state(ctx.app, w->label());
    return {};
  });
  reg.sync(plugin_command("window-state", "restore_state"), {"label"},
           [](CallContext& ctx, std::optional<std::string> label) -> Result<void> {
             auto* self = TRY(ctx.plugin_as<WindowStatePlugin>());
             if (!self->store_) return fail("window state is not available");
             auto w = TRY(toolkit_window(ctx.app, target_label(ctx, label)));
             // A window without a record is left as it is, and the command still succeeds.
             if (auto r = self->store_->record(w->label())) apply(w->gtk_window(), *r);
             return {};
           });
}

// Does nothing when the app has no store or the label has no GTK window, so callers need not check
// first.
void save_window_state(App& app, const std::string& label) {
  auto store = app.try_state<WindowStateStore>();
  auto w = toolkit_window(app, label);
  if (store && w) store->save(label, (*w)->gtk_window());
}

}  // namespace halvi::plugins

#pragma once
// Window state: size, position, maximised and full-screen state per window
// label in ".window-state.json" of the configuration directory (never
// visibility or decorations; windows labelled "loading" are skipped).
// Restored when a window is created, saved on request and at exit.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

struct WindowRecord {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool maximized = false;
  bool fullscreen = false;
};

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The saved place moved (and the size shrunk when it must) so the window lies
// on the present monitor it overlaps most, or the nearest one when it
// overlaps none: a monitor unplugged since must not leave it out of sight.
WindowRecord fit_onto_monitors(WindowRecord r, const std::vector<ScreenArea>& monitors);

// Parses the file's content; entries that are not usable are dropped.
std::map<std::string, WindowRecord> parse_window_state(const std::string& text);
std::string serialize_window_state(const std::map<std::string, WindowRecord>& records);

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

  void load();
  std::optional<WindowRecord> record(const std::string& label) const;
  bool has_saved_state(const std::string& label) const { return record(label).has_value(); }

  // Main thread: applies the saved state to a new window and follows its
  // changes from then on.
  void track(const std::string& label, GtkWindow* window);
  // Main thread: reads the window's state now and writes the file in the
  // background (the latest content wins).
  void save(const std::string& label, GtkWindow* window);
  // Writes the file now (at exit).
  Result<void> write_now();

 private:
  void capture(const std::string& label, GtkWindow* window);
  std::string snapshot() const;
  void write_latest();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowRecord> records_;
  std::mutex write_mutex_;
  std::optional<std::string> pending_;
  bool writing_ = false;

 public:
  // Runs background writes; the plugin points it at the blocking pool.
  std::function<void(std::function<void()>)> post_write;
};

class WindowStatePlugin : public ShellPlugin {
 public:
  std::string name() const override { return "window-state"; }
  Result<void> initialize(App& app) override;
  void window_created(App& app, const std::string& label, void* gtk_window, void* webview) override;
  void on_exit(App& app) override;
  static void register_commands(ipc::CommandRegistry& reg);

 private:
  std::shared_ptr<WindowStateStore> store_;
};

// The start-up's save after a move or resize (main thread); failures ignored.
void save_window_state(App& app, const std::string& label);

}  // namespace halvi::plugins

// Files the plugins leave on the desktop: the window-state file and the
// deep-link handler entry, plus picking deep links out of launch arguments.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/testing/wait.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/window_state.hpp"

namespace halvi::plugins {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateFile, RoundTripAndUnusableEntriesDropped) {
  std::map<std::string, WindowRecord> records = {{"main", {1200, 800, 40, 30, true, false}},
                                                 {"other", {640, 480, -5, 0, false, true}}};
  auto parsed = parse_window_state(serialize_window_state(records));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["main"].width, 1200);
  EXPECT_EQ(parsed["main"].x, 40);
  EXPECT_TRUE(parsed["main"].maximized);
  EXPECT_TRUE(parsed["other"].fullscreen);
  EXPECT_EQ(parsed["other"].x, -5);

  auto odd = parse_window_state(R"({"a": {"width": 0, "height": 10}, "b": "x", "c": {"width": 5},
                                    "d": {"width": 300, "height": 200, "maximized": "yes"}})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_FALSE(odd["d"].maximized);
  // Numbers beyond int are held at its ends, never wrapped into a small or
  // negative size.
  auto beyond = parse_window_state(
      R"({"e": {"width": 1099511627776, "height": 18446744073709551615, "x": -1099511627776, "y": 4294967296}})");
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_EQ(std::vector<int>({beyond["e"].width, beyond["e"].height, beyond["e"].x, beyond["e"].y}),
            std::vector<int>({INT_MAX, INT_MAX, INT_MIN, INT_MAX}));
  EXPECT_TRUE(parse_window_state("{not json").empty());
  EXPECT_TRUE(parse_window_state("[1,2]").empty());
}

TEST(WindowStateFile, ASavedPlaceIsFittedOntoThePresentMonitors) {
  // Two monitors side by side, the left one at negative coordinates.
  const std::vector<ScreenArea> two = {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}};
  const std::vector<ScreenArea> one = {{0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::vector<ScreenArea> monitors;
    WindowRecord saved, fitted;
  } cases[] = {
      {"inside a monitor: unchanged", two, {1000, 700, 100, 50}, {1000, 700, 100, 50}},
      {"on the left monitor: unchanged", two, {800, 600, -1200, 100}, {800, 600, -1200, 100}},
      {"on a monitor unplugged since", one, {800, 600, 2500, 300}, {800, 600, 1120, 300}},
      {"far above and left", one, {800, 600, -5000, -4000}, {800, 600, 0, 0}},
      {"hanging over the bottom edge", one, {800, 600, 100, 900}, {800, 600, 100, 480}},
      {"mostly on the left monitor", two, {800, 600, -700, 100}, {800, 600, -800, 100}},
      {"larger than the monitor", one, {2560, 1440, 10, 10}, {1920, 1080, 0, 0}},
      {"no monitors known: unchanged", {}, {800, 600, 9000, 9000}, {800, 600, 9000, 9000}},
      // A hand-edited or damaged file: the sums near the ends of int must
      // not wrap (a wrapped overlap would pick the wrong monitor).
      {"x at INT_MAX", one, {800, 600, INT_MAX, 100}, {800, 600, 1120, 100}},
      {"x and y at INT_MIN", one, {800, 600, INT_MIN, INT_MIN}, {800, 600, 0, 0}},
      {"x at INT_MAX goes to the nearer monitor", two, {800, 600, INT_MAX - 10, 100}, {800, 600, 1120, 100}},
      {"x at INT_MIN goes to the nearer monitor", two, {800, 600, INT_MIN, 100}, {800, 600, -1280, 100}},
      {"size and place at INT_MAX", one, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {1920, 1080, 0, 0}},
      {"huge size at INT_MIN", two, {INT_MAX, INT_MAX, INT_MIN, INT_MIN}, {1280, 1024, -1280, 0}},
      {"a monitor reaching past the end of int",
       {{INT_MAX - 100, 0, 1000, 1000}},
       {800, 600, 0, 0},
       {800, 600, INT_MAX - 100, 0}},
  };
  for (auto& c : cases) {
    WindowRecord got = fit_onto_monitors(c.saved, c.monitors);
    EXPECT_EQ(std::vector<int>({got.width, got.height, got.x, got.y}),
              std::vector<int>({c.fitted.width, c.fitted.height, c.fitted.x, c.fitted.y}))
        << c.name;
  }
}

TEST(WindowStateFile, WrittenPrivateIntoAPrivateConfigurationDirectory) {
  fs::path base = fs::temp_directory_path() / ("halvi-window-state-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path file = base / "config" / "dev.halvi.desktop" / WINDOW_STATE_FILE;
  mode_t old = ::umask(0);
  WindowStateStore store(file);
  auto written = store.write_now();
  ::umask(old);
  ASSERT_TRUE(written) << written.error();
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(file), fs::perms(0600));
  EXPECT_EQ(mode(file.parent_path()), fs::perms(0700));
  EXPECT_EQ(mode(base / "config"), fs::perms(0700));
  fs::remove_all(base);
}

TEST(DeepLinks, PickedFromArgumentsByScheme) {
  std::vector<std::string> schemes = {"halvi"};
  EXPECT_EQ(deep_links_in({"halvi://open-project?directory=/x"}, schemes), std::vector<std::string>{})
      << "argv[0] is the program";
  EXPECT_EQ(deep_links_in(
                {"/usr/bin/halvi", "--flag", "HALVI://new-session?prompt=hi", "https://x", "halvi:/a", "halvix://no"},
                schemes),
            (std::vector<std::string>{"HALVI://new-session?prompt=hi", "halvi:/a"}));
  EXPECT_TRUE(deep_links_in({"/usr/bin/halvi", "halvi://x"}, {}).empty());
}

TEST(DeepLinks, HandlerEntryQuotesTheProgram) {
  std::string entry = handler_desktop_entry("Halvi", "/opt/my apps/$x/halvi", {"halvi"});
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/halvi;\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/\\\\$x/halvi\" %u\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  // A line break in the path stays inside the Exec value.
  std::string broken = handler_desktop_entry("Halvi", "/opt/x\nTerminal=true\n/halvi", {"halvi"});
  EXPECT_EQ(broken.find("\nTerminal=true\n"), std::string::npos) << broken;
  EXPECT_NE(broken.find("Exec=\"/opt/x\\nTerminal=true\\n/halvi\" %u\n"), std::string::npos) << broken;
  EXPECT_NE(broken.find("\nTerminal=false\n"), std::string::npos) << broken;
}

// A desktop of the test's own under `home`: user data and configuration, and
// "system" as the only system data directory. GLib reads these once, on first
// use, so each test runs in its own process.
fs::path own_desktop(const std::string& name) {
  fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(home / "config");
  fs::create_directories(home / "system/applications");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "system").c_str(), 1);
  return home;
}

// GLib learns of changed desktop files through a file monitor on its worker
// thread, so a lookup right after a write may still see the old set; wait
// (bounded) until it has caught up.
void await_handler(const char* id, unsigned handlers) {
  halvi::testing::wait_until([&] {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme("halvi");
    bool same = info && std::string_view(g_app_info_get_id(info)) == id;
    if (info) g_object_unref(info);
    GList* all = g_app_info_get_all_for_type("x-scheme-handler/halvi");
    bool count = g_list_length(all) == handlers;
    g_list_free_full(all, g_object_unref);
    return same && count;
  });
}

TEST(DeepLinks, RegisteredAsTheSchemeHandler) {
  fs::path home = own_desktop("halvi-links");
  DeepLinkState state({"halvi"});
  auto r = state.register_with_desktop(home / "data", "Halvi", "dev.halvi.desktop", "/usr/bin/true");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(home / "data" / "applications" / "halvi-handler.desktop"));
  await_handler("halvi-handler.desktop", 1);
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("halvi");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "halvi-handler.desktop");
  g_object_unref(handler);
  fs::remove_all(home);
}

TEST(DeepLinks, AnInstalledLauncherStaysTheOnlyHandler) {
  fs::path home = own_desktop("halvi-launcher");
  // A handler entry left by an earlier run from the build tree.
  fs::create_directories(home / "data/applications");
  std::ofstream(home / "data/applications/halvi-handler.desktop") << handler_desktop_entry("Halvi", "/old", {"halvi"});
  std::ofstream(home / "system/applications/dev.halvi.desktop.desktop")
      << "[Desktop Entry]\nType=Application\nName=Halvi\nExec=true %u\nMimeType=x-scheme-handler/halvi;\n";

  DeepLinkState state({"halvi"});
  auto r = state.register_with_desktop(home / "data", "Halvi", "dev.halvi.desktop", "/usr/bin/true");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(home / "data/applications/halvi-handler.desktop"));
  await_handler("dev.halvi.desktop.desktop", 1);
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("halvi");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "dev.halvi.desktop.desktop");
  g_object_unref(handler);
  GList* all = g_app_info_get_all_for_type("x-scheme-handler/halvi");
  EXPECT_EQ(g_list_length(all), 1u) << "a second handler for the scheme";
  g_list_free_full(all, g_object_unref);
  fs::remove_all(home);
}

}  // namespace
}  // namespace halvi::plugins

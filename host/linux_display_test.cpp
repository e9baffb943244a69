/*
 * Tests the Linux display setup, from string and table rules up to the full start-up call and the
 * two backend commands. The table tests pass their values in directly, while others change the
 * real process environment, where a variable stays set for later tests unless it is cleared. The
 * start-up tests therefore call clear_session first, then point XDG_DATA_HOME at a temporary
 * directory so that settings come from there. The remaining tests cover the settings file, both as
 * read_wayland sees it and as the commands rewrite it.
 */
#include "host/linux_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/bad_files.hpp"
#include "host/testdata/test_support.hpp"
#include "persistence/kv_store.hpp"

namespace halvi {
namespace {

using linux_windowing::SessionEnv;
using testing::TempDir;

TEST(NoProxy, AddsLoopbackHostsKeepingTheUsersEntries) {
  struct Case {
    // Null stands for an unset variable.
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1,localhost,::1"},
      {"", "127.0.0.1,localhost,::1"},
      {"  example.org , ,LOCALHOST", "example.org,LOCALHOST,127.0.0.1,::1"},
      {"\xff\xfe", "127.0.0.1,localhost,::1"},  // not UTF-8: counts as empty
      {"b,a,b,::1", "b,a,b,::1,127.0.0.1,localhost"},
      // Unicode White_Space (no-break space, ideographic space) is trimmed.
      {"\u00a0corp.example\u3000,127.0.0.1", "corp.example,127.0.0.1,localhost,::1"},
  };
  for (auto& c : cases) EXPECT_EQ(normalized_no_proxy(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

// Environment names are case-sensitive on Linux, so the two spellings are separate variables and
// each must be normalized from its own value.
TEST(NoProxy, EachVariableKeepsItsOwnEntries) {
  ::setenv("NO_PROXY", "upper.example", 1);
  ::unsetenv("no_proxy");
  // The filled variable goes first: if the second call took entries from the other spelling,
  // upper.example would show up in no_proxy below.
  ASSERT_TRUE(normalize_no_proxy("NO_PROXY"));
  ASSERT_TRUE(normalize_no_proxy("no_proxy"));
  EXPECT_STREQ(std::getenv("NO_PROXY"), "upper.example,127.0.0.1,localhost,::1");
  EXPECT_STREQ(std::getenv("no_proxy"), "127.0.0.1,localhost,::1");
}

// Base snapshots for the tables. The session type is the one field set, so wayland_display stays
// false and detection rests on the text.
SessionEnv x11() { return SessionEnv{.xdg_session_type = "x11"}; }
SessionEnv wayland() { return SessionEnv{.xdg_session_type = "wayland"}; }
// Works on its own copy of the snapshot and returns it, so a table row can state in one expression
// how it differs from a base.
template <class F>
SessionEnv with(SessionEnv env, F f) {
  f(env);
  return env;
}

// Shared by the rows that end in Auto. Notes are compared as whole strings, so a change of wording
// in select_backend needs the same change here.
constexpr const char* AUTO_NOTE =
    "Wayland session detected; using native Wayland first with X11 fallback (auto backend). Set QZ_FORCE_X11=1 to "
    "force X11.";

// The rows fix the precedence: forcing X11 comes first, then forcing Wayland, and both work in
// either kind of session. After that a Wayland session is required, where the stored preference
// beats QZ_ALLOW_WAYLAND and Auto is what remains. Allow set to "1" therefore gives no choice on
// X11 but gives Wayland in a Wayland session.
TEST(SelectBackend, DecisionTable) {
  struct Case {
    const char* name;
    SessionEnv env;
    bool prefer_wayland;
    // Empty means that no backend is chosen; the note is then not compared and stays blank in the
    // row.
    std::optional<BackendMode> mode;
    std::string note;
  };
  const Case cases[] = {
      {"x11 session, nothing set", x11(), false, std::nullopt, ""},
      {"no session variables", SessionEnv{}, false, std::nullopt, ""},
      {"stored preference ignored on x11", x11(), true, std::nullopt, ""},
      {"allow ignored on x11", with(x11(), [](auto& e) { e.allow_wayland = "1"; }), false, std::nullopt, ""},
      {"force x11 with blanks and case", with(x11(), [](auto& e) { e.force_x11 = " TRUE "; }), false, BackendMode::X11,
       "Forcing X11 due to QZ_FORCE_X11=1"},
      {"force x11 = 2 is not truthy", with(x11(), [](auto& e) { e.force_x11 = "2"; }), false, std::nullopt, ""},
      {"x11 wins over wayland", with(wayland(), [](auto& e) { e.force_x11 = "yes", e.force_wayland = "on"; }), false,
       BackendMode::X11, "Forcing X11 due to QZ_FORCE_X11=1"},
      {"force wayland on x11", with(x11(), [](auto& e) { e.force_wayland = "on"; }), false, BackendMode::Wayland,
       "Forcing native Wayland due to QZ_FORCE_WAYLAND=1"},
      {"wayland, stored preference beats allow", with(wayland(), [](auto& e) { e.allow_wayland = "1"; }), true,
       BackendMode::Wayland, "Wayland session detected; forcing native Wayland from settings"},
      {"wayland, allow", with(wayland(), [](auto& e) { e.allow_wayland = "true"; }), false, BackendMode::Wayland,
       "Wayland session detected; forcing native Wayland due to QZ_ALLOW_WAYLAND=1"},
      {"wayland, nothing else", wayland(), false, BackendMode::Auto, AUTO_NOTE},
      {"session type Wayland (capital)", SessionEnv{.xdg_session_type = "Wayland"}, false, BackendMode::Auto,
       AUTO_NOTE},
      {"session type with a leading blank", SessionEnv{.xdg_session_type = " wayland"}, false, std::nullopt, ""},
      {"empty WAYLAND_DISPLAY", SessionEnv{.wayland_display = true, .xdg_session_type = " wayland"}, false,
       BackendMode::Auto, AUTO_NOTE},
  };
  for (auto& c : cases) {
    auto choice = select_backend(c.env, c.prefer_wayland);
    // Must be an ASSERT: after a mismatch the lines below could dereference an empty optional.
    // Once it passes, an empty choice means that the row expected none.
    ASSERT_EQ(choice.has_value(), c.mode.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->mode, *c.mode) << c.name;
    EXPECT_EQ(choice->note, c.note) << c.name;
  }
}

// The rows cover the explicit overrides as well as the default drawn from desktop names and
// session type. The same unlisted desktop foo gives true on X11 and false on Wayland. "Unlisted:
// GNOME" gives true on Wayland, because the list is split at the colon and its second name is a
// known desktop.
TEST(Decorations, DecisionTable) {
  struct Case {
    const char* name;
    SessionEnv env;
    bool expected;
  };
  const Case cases[] = {
      {"x11, no desktop", x11(), true},
      {"wayland, no desktop", wayland(), false},
      {"wayland, unlisted:GNOME", with(wayland(), [](auto& e) { e.xdg_current_desktop = "Unlisted: GNOME"; }), true},
      {"x11, sway", with(x11(), [](auto& e) { e.xdg_current_desktop = "sway"; }), false},
      {"wayland, unlisted desktop", with(wayland(), [](auto& e) { e.xdg_current_desktop = "foo"; }), false},
      {"x11, unlisted desktop", with(x11(), [](auto& e) { e.xdg_current_desktop = "foo"; }), true},
      {"tiling token in DESKTOP_SESSION beats KDE",
       with(x11(), [](auto& e) { e.xdg_current_desktop = "KDE", e.desktop_session = "hyprland"; }), false},
      {"I3SOCK whatever the desktop", with(x11(), [](auto& e) { e.xdg_current_desktop = "GNOME", e.i3sock = true; }),
       false},
      {"auto ignores no-decorations",
       with(x11(), [](auto& e) { e.linux_decorations = "Auto", e.no_decorations = "1"; }), true},
      {"unlisted word falls through to force",
       with(wayland(), [](auto& e) { e.linux_decorations = "fancy", e.force_decorations = "yes"; }), true},
      {"explicit csd beats force",
       with(x11(), [](auto& e) { e.linux_decorations = " CSD ", e.force_decorations = "1"; }), false},
      {"explicit server on tiling", with(x11(), [](auto& e) { e.linux_decorations = "server", e.i3sock = true; }),
       true},
      {"empty override falls through to no-decorations",
       with(x11(), [](auto& e) { e.linux_decorations = "", e.no_decorations = "on"; }), false},
      {"force beats no", with(x11(), [](auto& e) { e.force_decorations = "1", e.no_decorations = "1"; }), true},
  };
  for (auto& c : cases) EXPECT_EQ(linux_windowing::use_decorations(c.env), c.expected) << c.name;
}

// Separates three cases that are easy to mix up. An empty WAYLAND_DISPLAY still counts as present,
// an empty session type is a present but empty text, and GNOME followed by the byte 0xff is not
// UTF-8 and so reads as unset.
TEST(SessionEnv, CaptureReadsPresenceAndUtf8Texts) {
  ::setenv("WAYLAND_DISPLAY", "", 1);
  ::setenv("XDG_SESSION_TYPE", "", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME\xff", 1);
  ::unsetenv("I3SOCK");
  ::unsetenv("QZ_FORCE_X11");
  auto env = SessionEnv::capture();
  EXPECT_TRUE(env.wayland_display);
  EXPECT_EQ(env.xdg_session_type, std::optional<std::string>(""));
  EXPECT_EQ(env.xdg_current_desktop, std::nullopt);
  EXPECT_FALSE(env.i3sock);
  EXPECT_EQ(env.force_x11, std::nullopt);
}

// Set to empty still counts as set: GDK_BACKEND keeps its "" while the unset renderer variable
// receives 1.
TEST(ExportMode, WritesOnlyUnsetVariables) {
  ::setenv("GDK_BACKEND", "", 1);
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ASSERT_TRUE(export_mode(BackendMode::Wayland));
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

  ::unsetenv("GDK_BACKEND");
  // The renderer variable is still set from the first call, so this step checks GDK_BACKEND alone.
  // GTK tries the listed backends in order, which makes x11 the fallback.
  ASSERT_TRUE(export_mode(BackendMode::Auto));
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland,x11");
}

// Removes what earlier tests or the developer's own session may have left behind. The list
// includes variables that the code under test writes, because export_mode leaves a variable alone
// once it is set and a leftover would hide the result.
void clear_session() {
  for (const char* v : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                        "DESKTOP_SESSION", "QZ_ALLOW_WAYLAND", "QZ_FORCE_X11", "QZ_FORCE_WAYLAND", "GDK_BACKEND",
                        "WEBKIT_DISABLE_DMABUF_RENDERER", "NO_PROXY", "no_proxy"})
    ::unsetenv(v);
}

// Follows the whole path: the stored preference and the session type lead to a choice, which is
// exported to the environment and explained on stderr.
TEST(ConfigureDisplay, StoredPreferenceOnWaylandExportsAndPrintsTheNote) {
  TempDir home;
  // Has to run before the setenv calls, since it unsets XDG_SESSION_TYPE too.
  clear_session();
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  // The preference is looked up in this folder below the data home, and the temporary directory
  // starts out without it.
  std::filesystem::create_directories(home / "dev.halvi.desktop");
  testing::write_file(home / "dev.halvi.desktop/halvi.settings.dat", R"({"linuxDisplayConfig":{"wayland":true}})");

  ::testing::internal::CaptureStderr();
  // The captured stderr is compared in full, so the note and its newline must be all that this
  // call prints.
  configure_display_environment();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Wayland session detected; forcing native Wayland from settings\n");
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  // Both proxy variables were cleared above, so each ends up with the bare loopback list.
  EXPECT_STREQ(std::getenv("NO_PROXY"), "127.0.0.1,localhost,::1");
  EXPECT_STREQ(std::getenv("no_proxy"), "127.0.0.1,localhost,::1");
}

// With no Wayland session and nothing forced there is no choice, hence no export and no note. The
// variables must stay unset rather than become empty, which is why they are compared with nullptr.
TEST(ConfigureDisplay, X11SessionExportsAndPrintsNothing) {
  TempDir home;
  clear_session();
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::testing::internal::CaptureStderr();
  configure_display_environment();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::getenv("GDK_BACKEND"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

// An empty result means no usable preference, which is different from a stored false. The value
// must be a JSON boolean: the string "true" and null both count as no preference.
TEST(ReadWayland, AnyFailureIsNoPreference) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"malformed JSON", R"({"linuxDisplayConfig": {"wayland": tr)", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"key missing", R"({"defaultServerUrl":"http://127.0.0.1:4096"})", std::nullopt},
      {"wayland as a string", R"({"linuxDisplayConfig":{"wayland":"true"}})", std::nullopt},
      {"config not an object", R"({"linuxDisplayConfig":true})", std::nullopt},
      {"wayland missing", R"({"linuxDisplayConfig":{}})", std::nullopt},
      {"wayland null", R"({"linuxDisplayConfig":{"wayland":null}})", std::nullopt},
      {"false among other keys", R"({"wslEnabled":true,"linuxDisplayConfig":{"wayland":false,"x":1}})", false},
      {"true", R"({"linuxDisplayConfig":{"wayland":true}})", true},
  };
  for (auto& c : cases) {
    auto file = dir / "halvi.settings.dat";
    // Clears the previous row's file, so a row without content tests a missing file wherever it
    // stands in the table. Removing a file that does not exist is no error here.
    std::filesystem::remove(file);
    if (c.content) testing::write_file(file, *c.content);
    EXPECT_EQ(read_wayland(file), c.expected) << c.name;
  }
}

// A settings file that would give true, were it a readable regular file.
TEST(ReadWayland, EveryBadSettingsFileIsNoPreference) {
  const std::string good = R"({"linuxDisplayConfig":{"wayland":true}})";
  // Each kind of bad file gets a fresh directory, so nothing from one row can affect the next.
  for (const auto& row : halvi::testing::bad_files()) {
    TempDir dir;
    auto file = dir / "halvi.settings.dat";
    halvi::testing::make_bad_file(row, file, good);
    // Created after the bad file is in place and held to the end of the round, so it covers both
    // the probe and the read.
    halvi::testing::WithoutReadOverride as_user;
    // A process that can read despite the permission bits would get true from this file. The row
    // then fails with that cause spelled out instead of a puzzling mismatch.
    if (row.kind == halvi::testing::BadFileKind::Unreadable && !halvi::testing::unreadable_here(file)) {
      ADD_FAILURE() << "permission bits do not stop reads for this process";
      continue;
    }
    EXPECT_EQ(read_wayland(file), std::nullopt) << row.name;
    halvi::testing::disarm_shrink();
  }
}

// Takes the setting from absent to wayland and then to auto. Auto is stored as wayland false, not
// by removing the key, and a file without linuxDisplayConfig also reads as auto.
TEST(DisplayBackendCommands, SetKeepsTheOtherKeysAndGetReadsTheFile) {
  testing::CommandHarness h;
  auto file = h.data / "halvi.settings.dat";
  testing::write_file(file, R"({"defaultServerUrl":"http://127.0.0.1:4096","wslEnabled":true})");
  EXPECT_EQ(*h.call("get_display_backend"), "auto");

  ASSERT_TRUE(h.call("set_display_backend", {{"backend", "wayland"}}));
  // Parsed again from disk, so the checks see what was really saved, including the keys that the
  // command had to carry over.
  auto stored = *parse_json(testing::file_text(file));
  EXPECT_EQ(stored["defaultServerUrl"], "http://127.0.0.1:4096");
  EXPECT_EQ(stored["wslEnabled"], true);
  EXPECT_EQ(stored["linuxDisplayConfig"].dump(), R"({"wayland":true})");
  EXPECT_EQ(*h.call("get_display_backend"), "wayland");

  ASSERT_TRUE(h.call("set_display_backend", {{"backend", "auto"}}));
  EXPECT_EQ(parse_json(testing::file_text(file))->at("linuxDisplayConfig").dump(), R"({"wayland":false})");
  EXPECT_EQ(*h.call("get_display_backend"), "auto");

  // A backend that can be forced through the environment is still not a value this command
  // accepts. The refusal must come before any write, so the file keeps the false stored by the
  // previous call.
  auto refused = h.call("set_display_backend", {{"backend", "x11"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `backend` for command `set_display_backend`: unknown variant `x11`, expected `wayland` or "
            "`auto`");
  EXPECT_EQ(parse_json(testing::file_text(file))->at("linuxDisplayConfig").dump(), R"({"wayland":false})");
}

// The path handed to write_wayland is an empty regular file, not a directory. The failure may
// surface while opening or while saving, so either prefix is accepted.
TEST(DisplayBackendCommands, UnopenableStoreNamesTheStep) {
  TempDir dir;
  testing::write_file(dir / "not-a-dir", "");
  auto r = write_wayland(dir / "not-a-dir", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open settings store: ") ||
              r.error().starts_with("Failed to save settings store: "))
      << r.error();
}

}  // namespace
}  // namespace halvi

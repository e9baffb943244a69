/*
 * Checks the compiled-in grants, the window patterns and both matchers. The first test asks the
 * real table and compares whole error texts, the second builds its own table, and the third runs
 * pattern and text pairs through glob_match() and url_pattern_match().
 */
#include "config/capabilities.hpp"

#include <gtest/gtest.h>

namespace halvi::config {
namespace {

TEST(Capabilities, CheckTable) {
  const auto& t = CapabilityTable::compiled_in();
  // Counts one grant per command word, so adding or removing a command in the list changes this
  // number.
  EXPECT_EQ(t.size(), 163u);
  struct Case {
    const char* plugin;
    const char* command;
    const char* window;
    bool local;
    const char* error;  // nullptr = allowed
  };
  // "window|create" and "fs|read_file" fail in the same way: an unlisted command and an unlisted
  // plugin are not told apart. The remote "http|fetch" row differs from the first only in `local`.
  Case cases[] = {
      {"http", "fetch", "main", true, nullptr},
      {"store", "load", "other-window", true, nullptr},
      {"window", "create", "main", true, "plugin:window|create not allowed. Command not found"},
      {"window", "hide", "main", true, "plugin:window|hide not allowed. Command not found"},
      {"fs", "read_file", "main", true, "plugin:fs|read_file not allowed. Command not found"},
      {"http", "fetch", "main", false, "plugin:http|fetch not allowed on remote pages"},
      {"updater", "check", "main", true, nullptr},
  };
  for (auto& c : cases) {
    auto r = t.check(c.plugin, c.command, c.window, c.local);
    if (!c.error) {
      EXPECT_TRUE(r) << c.plugin << "|" << c.command;
    } else {
      // Must stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(r) << c.plugin << "|" << c.command;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto fetch = t.check("http", "fetch", "main", true);
  EXPECT_EQ((*fetch)->scope.size(), 3u);
}

// Needs its own table, since the compiled-in grants all use "*" for windows. The page is local in
// both calls, so only the label decides.
TEST(Capabilities, WindowPatternsAreChecked) {
  CapabilityTable t;
  t.grants.push_back({.plugin = "event", .command = "emit", .windows = {"main"}, .local_only = true, .scope = {}});
  EXPECT_TRUE(t.check("event", "emit", "main", true));
  auto r = t.check("event", "emit", "console", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin:event|emit not allowed on window \"console\"");
}

TEST(Capabilities, GlobAndUrlPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  Case globs[] = {
      {"**/*", "home/u/file.txt", true},    {"/**/*", "/home/u/file.txt", true},
      {"/**/*", "/home/u/.config/x", true}, {"/**/.*/*/**", "/home/u/.config/app/x", true},
      {"/**/*", "relative/x", false},       {"*.txt", "a/b.txt", false},
  };
  for (auto& c : globs) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // The port row needs its last star to cross the slash in "global/event"; the two failing rows
  // already differ in the scheme.
  Case urls[] = {
      {"http://*", "http://example.com/a", true},
      {"http://*:*/*", "http://127.0.0.1:4096/global/event", true},
      {"https://*", "https://x.dev", true},
      {"https://*", "file:///etc/passwd", false},
      {"http://*", "ftp://x", false},
  };
  for (auto& c : urls) EXPECT_EQ(url_pattern_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace halvi::config

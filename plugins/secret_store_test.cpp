// Secrets with and without a secret service. The keyring case runs under its
// own session bus with an unlocked keyring (testdata/with-keyring.sh).
#include "plugins/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/log.hpp"

namespace halvi::plugins {
namespace {

namespace fs = std::filesystem;

// Whether any file below `dir` contains `needle`.
bool found_below(const fs::path& dir, const std::string& needle) {
  // With the error code a failing walk ends the loop instead of throwing, and the answer is then
  // false.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Reads the file whole and in binary, so the needle is found wherever it lies, in text or not.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Points the home, data and config directories at a fresh directory named after the process id, so
// a secret written below any of them would be found there.
TEST(SecretSession, NoServiceKeepsSecretsInMemoryOnly) {
  fs::path home = fs::temp_directory_path() / ("halvi-secrets-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // A bus address where nothing answers: no secret service at all.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);

  SecretStore store;
  const std::string password = "s3cret-pw-7f1c";
  auto where = store.set("https://server.example", password);
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, SecretStorage::Session);
  // A failed get becomes nullopt here, which differs from the password, so the check cannot pass
  // on an error.
  EXPECT_EQ(store.get("https://server.example").value_or(std::nullopt), password);
  // Here a failed get becomes "x", so only a real "no secret" answer equals nullopt.
  EXPECT_EQ(store.get("https://other.example").value_or("x"), std::nullopt);
  EXPECT_FALSE(found_below(home, password)) << "a session secret reached the disk";
  ASSERT_TRUE(store.remove("https://server.example"));
  EXPECT_EQ(store.get("https://server.example").value_or("x"), std::nullopt);
  fs::remove_all(home);
}

// Goes through store, overwrite, read and delete against a real service. It is skipped unless the
// environment variable says that one is there.
TEST(SecretKeyring, RoundTripThroughTheSecretService) {
  if (!std::getenv("HALVI_TEST_KEYRING")) GTEST_SKIP() << "needs an unlocked keyring (halvi_plugins_keyring)";
  // The process id keeps runs that share a keyring from meeting each other's item.
  const std::string key = "https://server.example/" + std::to_string(::getpid());
  {
    SecretStore store;
    auto where = store.set(key, "first");
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, SecretStorage::Keyring);
    // Stores under the same key, so the service must replace the item; the read below would
    // otherwise see "first".
    ASSERT_TRUE(store.set(key, "second"));
  }
  // A new process-side store holds nothing itself: the value comes back from the service.
  SecretStore fresh;
  EXPECT_EQ(fresh.get(key).value_or(std::nullopt), "second");
  ASSERT_TRUE(fresh.remove(key));
  EXPECT_EQ(fresh.get(key).value_or("x"), std::nullopt);
  EXPECT_TRUE(fresh.remove(key)) << "deleting a missing secret is fine";
}

// Two threads store through one SecretStore while the service stalls. Both must fall back within
// their time, overlap in time, and leave a single warning.
TEST(SecretStalled, AServiceThatNeverStoresFallsBackToTheSession) {
  if (!std::getenv("HALVI_TEST_STALLED_SECRETS"))
    GTEST_SKIP() << "needs the stand-in service that never stores (halvi_plugins_stalled_secrets)";
  using namespace std::chrono;
  // Each call is cancelled after 2 s and abandoned after 3 s at the latest. The waits allow 6 s
  // for slow machines, and the total must stay under 4 s, which two calls in a row could not
  // manage, as each needs at least 2 s.
  constexpr auto LIMIT = seconds(2);
  SecretStore store(LIMIT);
  log::Capture logs;
  auto started = steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return store.set("https://a.example", "pw-a"); });
  auto second = std::async(std::launch::async, [&] { return store.set("https://b.example", "pw-b"); });
  // Bounded: each answers once its LIMIT (and the cancel's grace) has passed.
  ASSERT_EQ(first.wait_for(LIMIT * 3), std::future_status::ready) << "the store call hangs";
  ASSERT_EQ(second.wait_for(LIMIT * 3), std::future_status::ready) << "the store call hangs";
  auto took = steady_clock::now() - started;
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, SecretStorage::Session);
  EXPECT_EQ(*b, SecretStorage::Session);
  // Side by side, not one after the other.
  EXPECT_LT(took, LIMIT * 2) << duration_cast<milliseconds>(took).count() << " ms";
  // Both values come from the session map, so these reads do not wait for the stalled service.
  EXPECT_EQ(store.get("https://a.example").value_or(std::nullopt), "pw-a");
  EXPECT_EQ(store.get("https://b.example").value_or(std::nullopt), "pw-b");
  // Both calls pass the service over, but only the first to flip the store's flag warns; the other
  // logs at debug level and is not counted.
  int warnings = 0;
  for (auto& r : logs.records())
    if (r.level == log::Level::Warn && r.target == "halvi_lib::secrets") {
      ++warnings;
      // The first field is the cause, and the limit of 2000 ms is written there as whole seconds.
      EXPECT_NE(r.fields.at(0).second.find("did not answer within 2 s"), std::string::npos) << r.fields.at(0).second;
    }
  EXPECT_EQ(warnings, 1) << "why, said once";
}

}  // namespace
}  // namespace halvi::plugins

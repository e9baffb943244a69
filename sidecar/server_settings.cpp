/*
 * Reads and writes the server connection settings in the protected settings store under the given
 * data directory. Each function that touches the store opens it first, and each setter saves it
 * before returning, so a setter succeeds only if the save did. Open and save failures come back as
 * text naming the step that failed.
 */
#include "sidecar/server_settings.hpp"

#include <stdexcept>
#include <string_view>

#include "persistence/store_protocol.hpp"

namespace halvi::sidecar {

namespace {
constexpr const char* DEFAULT_SERVER_URL = "defaultServerUrl";
constexpr const char* WSL_ENABLED = "wslEnabled";

Result<std::shared_ptr<persistence::KvStore>> open_settings(const std::filesystem::path& data_dir) {
  auto store = persistence::open_protected_store(data_dir, persistence::SETTINGS_STORE);
  if (!store) return fail("Failed to open settings store: " + store.error());
  return *store;
}

Result<void> save(const std::filesystem::path& data_dir, const persistence::KvStore& store) {
  auto saved = persistence::save_protected_store(data_dir, persistence::SETTINGS_STORE, store);
  if (saved) return {};
  // A plain cause already says the whole of it; only the step's own message
  // needs the prefix.
  constexpr std::string_view PLAIN = "Failed to save the store: ";
  // Swaps one prefix for the other, so "Failed to save the store: disk full" becomes "Failed to
  // save settings: disk full" and not a doubled message.
  if (saved.error().starts_with(PLAIN)) return fail("Failed to save settings: " + saved.error().substr(PLAIN.size()));
  return fail("Failed to save settings: " + saved.error());
}
}  // namespace

Result<std::optional<std::string>> get_default_server_url(const std::filesystem::path& data_dir) {
  auto store = TRY(open_settings(data_dir));
  auto value = store->get(DEFAULT_SERVER_URL);
  // A missing key and a value of another type, such as the number 5, both read as no default
  // server and not as an error.
  if (value && value->is_string()) return value->get<std::string>();
  return std::optional<std::string>{};
}

Result<void> set_default_server_url(const std::filesystem::path& data_dir, const std::optional<std::string>& url) {
  auto store = TRY(open_settings(data_dir));
  if (url)
    store->set(DEFAULT_SERVER_URL, *url);
  else
    store->remove(DEFAULT_SERVER_URL);
  return save(data_dir, *store);
}

// Does not consult the store, so a saved true still reads as off.
WslConfig get_wsl_config() { return WslConfig{false}; }

Result<void> set_wsl_config(const std::filesystem::path& data_dir, const WslConfig& config) {
  auto store = TRY(open_settings(data_dir));
  store->set(WSL_ENABLED, config.enabled);
  return save(data_dir, *store);
}

}  // namespace halvi::sidecar

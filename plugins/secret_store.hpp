#pragma once
// Server passwords in the desktop's secret service (libsecret, over D-Bus
// only: never a file of ours). When no secret service answers, or it does not
// complete within a few seconds (no default collection, an unlock prompt
// nobody answers), a password is kept in this process's memory for the
// running session and the caller is told so; it is never written anywhere in
// clear.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/ts_type.hpp"

namespace halvi::plugins {

enum class SecretStorage { Keyring, Session };
HALVI_ENUM(SecretStorage, {SecretStorage::Keyring, "keyring"}, {SecretStorage::Session, "session"})

class SecretStore {
 public:
  // The store managed by `app`, created on first use.
  static std::shared_ptr<SecretStore> of(App& app);

  // How long one call may wait for the secret service.
  static constexpr std::chrono::milliseconds CALL_LIMIT{std::chrono::seconds(5)};

  explicit SecretStore(std::chrono::milliseconds limit = CALL_LIMIT) : limit_(limit) {}
  ~SecretStore();

  // Blocking calls, each bounded by the limit: blocking pool only.
  Result<std::optional<std::string>> get(const std::string& key);
  Result<SecretStorage> set(const std::string& key, const std::string& value);
  Result<void> remove(const std::string& key);

 private:
  void forget_session(const std::string& key);
  // Logs the first time the service is passed over, so the log says why once.
  void passed_over(const std::string& cause);

  std::chrono::milliseconds limit_;
  std::atomic<bool> logged_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> session_;
};

}  // namespace halvi::plugins

HALVI_ENUM_TS(halvi::plugins::SecretStorage, "SecretStorage")

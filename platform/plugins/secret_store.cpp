#include "platform/plugins/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "platform/log.hpp"

namespace halvi::plugins {

namespace {

constexpr const char* TARGET = "halvi_lib::secrets";

const SecretSchema* schema() {
  static const SecretSchema* s = [] {
    auto* built = new SecretSchema{};
    built->name = "app.halvi.ServerPassword";
    built->flags = SECRET_SCHEMA_NONE;
    built->attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return s;
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The secret service with an open session, or why there is none.
Result<SecretService*> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!s) return fail("no secret service: " + take_error(error));
  return s;
}

GHashTable* attributes(const std::string& key) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return a;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::of(App& app) {
  if (auto s = app.try_state<SecretStore>()) return s;
  app.manage(std::make_shared<SecretStore>());
  return app.try_state<SecretStore>();
}

SecretStore::~SecretStore() {
  for (auto& [k, v] : session_) wipe(v);
}

void SecretStore::forget_session(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = session_.find(key); it != session_.end()) {
    wipe(it->second);
    session_.erase(it);
  }
}

Result<std::optional<std::string>> SecretStore::get(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = session_.find(key); it != session_.end()) return it->second;
  }
  auto s = service();
  if (!s) return std::nullopt;  // nothing can have been kept there
  GError* error = nullptr;
  GHashTable* attrs = attributes(key);
  SecretValue* value = secret_service_lookup_sync(*s, schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  g_object_unref(*s);
  if (error) return fail("Failed to read the secret: " + take_error(error));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

Result<SecretStorage> SecretStore::set(const std::string& key, const std::string& value) {
  auto s = service();
  std::string cause;
  if (s) {
    GError* error = nullptr;
    GHashTable* attrs = attributes(key);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    std::string label = "Halvi server password (" + key + ")";
    gboolean ok =
        secret_service_store_sync(*s, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    g_object_unref(*s);
    if (ok) {
      forget_session(key);
      return SecretStorage::keyring;
    }
    cause = take_error(error);
  } else {
    cause = s.error();
  }
  log::warn(TARGET, "Keeping a secret for this session only", {{"key", key}, {"cause", cause}});
  std::lock_guard lock(mutex_);
  wipe(session_[key]);
  session_[key] = value;
  return SecretStorage::session;
}

Result<void> SecretStore::remove(const std::string& key) {
  forget_session(key);
  auto s = service();
  if (!s) return {};
  GError* error = nullptr;
  GHashTable* attrs = attributes(key);
  secret_service_clear_sync(*s, schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  g_object_unref(*s);
  if (error) return fail("Failed to delete the secret: " + take_error(error));
  return {};
}

}  // namespace halvi::plugins

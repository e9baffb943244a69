/*
 * Stores secrets in the desktop's secret service through libsecret, and in memory for the session
 * when that fails. Reading, storing and removing each use one BoundedCall, whose time limit covers
 * both opening the service and the operation itself. The mutex guards the session map and is not
 * held while waiting for the service. Reads look at the session map first, so a successful store
 * must clear the key's entry there.
 */
#include "platform/plugins/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "platform/log.hpp"

namespace halvi::plugins {

namespace {

constexpr const char* TARGET = "halvi_lib::secrets";

// Built once and kept for the life of the process. The empty braces zero the unused attributes,
// which marks the end of the list. The attribute name must match the one used in attributes().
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

// Takes over the error and frees it; null is allowed.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

using Clock = std::chrono::steady_clock;

struct Pending {
  GAsyncResult* result = nullptr;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  // The result is lent for the duration of the callback, so a reference is taken. run() passes it
  // on, and its caller must release it.
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Asynchronous libsecret calls run on a private main context of this thread
// until a deadline, then are cancelled: the synchronous calls have no limit.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : limit_(limit), deadline_(Clock::now() + limit), context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    // Asynchronous calls deliver their callbacks to the thread's default context at the time they
    // start, so it is pushed before any of them. The object must be destroyed on the same thread,
    // where the context is popped.
    g_main_context_push_thread_default(context_);
  }
  ~BoundedCall() {
    if (service_) g_object_unref(service_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts `start(cancellable, callback, data)` and answers its result, or
  // nothing when even the cancelled call did not come back.
  template <class Start>
  GAsyncResult* run(Start start) {
    auto* pending = new Pending;
    start(cancel_, on_done, pending);
    // A cancelled call gets one more second to report back: with a limit of 5 s it is cancelled at
    // 5 s and given up at 6 s.
    auto give_up = deadline_ + std::chrono::seconds(1);
    while (!pending->result) {
      auto now = Clock::now();
      // The flag makes the cancel happen once, and it later tells a time limit from other
      // failures.
      if (!timed_out_ && now >= deadline_) {
        timed_out_ = true;
        g_cancellable_cancel(cancel_);
      }
      // Left to a callback that may still come: freeing it would be worse.
      if (now >= give_up) return nullptr;
      iterate_until(timed_out_ ? give_up : deadline_);
    }
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

  // The service with an open session, or why there is none.
  Result<SecretService*> service() {
    GAsyncResult* r = run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    GError* error = nullptr;
    // The service belongs to this object, which releases it when destroyed; callers borrow the
    // pointer and must not release it.
    service_ = r ? secret_service_open_finish(r, &error) : nullptr;
    if (r) g_object_unref(r);
    if (!service_) return fail(cause("no secret service", error));
    return service_;
  }

  bool timed_out() const { return timed_out_; }
  // The text of a failed step; a cancelled call is told as the time limit.
  std::string cause(const std::string& step, GError* error) const {
    // Taken first so that the error is freed even when the time limit is reported instead.
    std::string text = take_error(error);
    if (timed_out_) {
      // 5000 ms is told as "5 s", 1500 ms as "1500 ms".
      auto ms = limit_.count();
      return "the secret service did not answer within " +
             (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }
    return step + ": " + text;
  }

 private:
  void iterate_until(Clock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The cast cuts off fractions, so 0.4 ms would become 0 and the loop would spin; adding 1
    // makes the wait end just after the moment asked for. Without this timer the blocking
    // iteration could wait forever.
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 0) + 1));
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }

  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  GMainContext* context_;
  GCancellable* cancel_;
  SecretService* service_ = nullptr;
  bool timed_out_ = false;
};

// The table borrows the key's characters and frees nothing but itself, so `key` must outlive it.
GHashTable* attributes(const std::string& key) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return a;
}

void wipe(std::string& s) {
  // Unlike a plain memset, this clearing is not dropped by the optimiser when the string is not
  // read again.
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

void SecretStore::passed_over(const std::string& cause) {
  // exchange() answers the previous value, so one caller gets the warning even if several arrive
  // together.
  if (!logged_.exchange(true))
    log::warn(TARGET, "The secret service is not used: secrets are kept for this session only", {{"cause", cause}});
  else
    log::debug(TARGET, "The secret service was passed over again", {{"cause", cause}});
}

Result<std::optional<std::string>> SecretStore::get(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = session_.find(key); it != session_.end()) return it->second;
  }
  BoundedCall call(limit_);
  auto s = call.service();
  if (!s) {
    // A service that is simply missing is not logged here; one that did not answer in time is.
    if (call.timed_out()) passed_over(s.error());
    return std::nullopt;  // nothing can have been kept there
  }
  GHashTable* attrs = attributes(key);
  GAsyncResult* r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_lookup(*s, schema(), attrs, c, cb, data);
  });
  GError* error = nullptr;
  SecretValue* value = r ? secret_service_lookup_finish(*s, r, &error) : nullptr;
  if (r) g_object_unref(r);
  g_hash_table_unref(attrs);
  if (error || !r) {
    std::string cause = call.cause("Failed to read the secret", error);
    // Without a result the call has timed out as well, so this return is for errors the service
    // itself reported.
    if (!call.timed_out()) return fail(cause);
    passed_over(cause);
    return std::nullopt;
  }
  // No error and no value means that the service holds nothing under this key.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built with the length, so zero bytes inside a secret are kept.
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

Result<SecretStorage> SecretStore::set(const std::string& key, const std::string& value) {
  BoundedCall call(limit_);
  auto s = call.service();
  std::string cause;
  if (s) {
    GHashTable* attrs = attributes(key);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    std::string label = "Halvi server password (" + key + ")";
    GAsyncResult* r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_store(*s, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, cb, data);
    });
    GError* error = nullptr;
    gboolean ok = r ? secret_service_store_finish(*s, r, &error) : FALSE;
    if (r) g_object_unref(r);
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    if (ok) {
      // An older session copy would otherwise hide the value just stored, because get() looks
      // there first.
      forget_session(key);
      return SecretStorage::keyring;
    }
    cause = call.cause("Failed to store the secret", error);
  } else {
    cause = s.error();
  }
  passed_over(cause);
  std::lock_guard lock(mutex_);
  // Cleared before the assignment, which may move to a new buffer and leave the old secret in
  // freed memory. For a new key this creates an empty entry, which wipe() skips.
  wipe(session_[key]);
  session_[key] = value;
  return SecretStorage::session;
}

Result<void> SecretStore::remove(const std::string& key) {
  // Done first, so the copy in memory goes even when the service fails below.
  forget_session(key);
  BoundedCall call(limit_);
  auto s = call.service();
  if (!s) {
    if (!call.timed_out()) return {};  // no service: nothing can be there
    passed_over(s.error());
    return fail("Failed to delete the secret: " + s.error());
  }
  GHashTable* attrs = attributes(key);
  GAsyncResult* r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_clear(*s, schema(), attrs, c, cb, data);
  });
  GError* error = nullptr;
  if (r) {
    // The returned flag is not needed: finding nothing to delete sets no error and counts as
    // success.
    secret_service_clear_finish(*s, r, &error);
    g_object_unref(r);
  }
  g_hash_table_unref(attrs);
  // Checked before the error, since a cancelled call normally sets one too; cause() then frees it
  // and reports the time limit. The secret may still be stored, so this is a failure and not a
  // quiet success.
  if (call.timed_out()) {
    std::string cause = call.cause("", error);
    passed_over(cause);
    return fail("Failed to delete the secret: " + cause);
  }
  if (error) return fail("Failed to delete the secret: " + take_error(error));
  return {};
}

}  // namespace halvi::plugins

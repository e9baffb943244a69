/*
 * Keeps secrets in the desktop's secret service through libsecret, with a map in memory as the
 * fallback. Every get that misses the map, every set and every remove builds a BoundedCall, opens
 * the service with it and then runs one lookup, store or clear; both steps share one deadline. The
 * map is guarded by a mutex that is not held while the service is awaited, so calls on different
 * threads wait side by side. A secret sits in the map after a set that the service did not take,
 * and a later successful set or a remove drops it.
 */
#include "plugins/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "gtk/gobject_ptr.hpp"
#include "platform/log.hpp"

namespace halvi::plugins {

namespace {

constexpr const char* TARGET = "halvi_lib::secrets";

// Built once and kept for the life of the process. The braces zero the unused attribute slots, and
// libsecret takes the first empty slot as the end of the list.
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

std::string error_text(const GError* error) { return error ? error->message : "unknown error"; }

using AsyncResult = gtk::GObjectPtr<GAsyncResult>;

using Clock = std::chrono::steady_clock;

// Lives on the heap rather than on run's stack, because a late callback may still write to it
// after run has given up.
struct Pending {
  GAsyncResult* result = nullptr;
};

// The result is only lent to the callback, so a reference is taken here and handed on to run.
void on_done(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Asynchronous libsecret calls run on a private main context of this thread
// until a deadline, then are cancelled: the synchronous calls have no limit.
class BoundedCall {
 public:
  // The deadline is fixed here, not per step, so time spent opening the service is taken from the
  // lookup or store after it. The new context becomes the thread's default so that libsecret's
  // callbacks arrive on it, and not on the main loop.
  explicit BoundedCall(std::chrono::milliseconds limit)
      : limit_(limit),
        deadline_(Clock::now() + limit),
        context_(g_main_context_new(), g_main_context_unref),
        cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  // Releases the service while its context is still the thread's default; the context itself is
  // freed afterwards, with the members. Must run on the thread that built the object, as push and
  // pop are per thread.
  ~BoundedCall() {
    service_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts `start(cancellable, callback, data)` and answers its result, or
  // nothing when even the cancelled call did not come back.
  template <class Start>
  AsyncResult run(Start start) {
    auto* pending = new Pending;
    start(cancel_.get(), on_done, pending);
    // Cancelling is itself asynchronous, so the call gets one more second to come back. With a
    // limit of 5 s it is cancelled at 5 s and abandoned at 6 s.
    auto give_up = deadline_ + std::chrono::seconds(1);
    while (!pending->result) {
      auto now = Clock::now();
      if (!timed_out_ && now >= deadline_) {
        timed_out_ = true;
        g_cancellable_cancel(cancel_.get());
      }
      // Left to a callback that may still come: freeing it would be worse.
      if (now >= give_up) return {};
      // One pass may end early for an unrelated event, so the loop checks the result and the clock
      // again each time.
      iterate_until(timed_out_ ? give_up : deadline_);
    }
    AsyncResult result(pending->result);
    delete pending;
    return result;
  }

  // The service with an open session, or why there is none.
  Result<SecretService*> service() {
    // The pointer it returns belongs to service_ and is valid only as long as this BoundedCall.
    AsyncResult r = run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    g_autoptr(GError) error = nullptr;
    service_.reset(r ? secret_service_open_finish(r.get(), &error) : nullptr);
    if (!service_) return fail(cause("no secret service", error));
    return service_.get();
  }

  bool timed_out() const { return timed_out_; }
  // The text of a failed step; a cancelled call is told as the time limit.
  std::string cause(const std::string& step, const GError* error) const {
    std::string text = error_text(error);
    if (timed_out_) {
      // A limit of 5000 ms reads as "5 s", one of 1500 ms as "1500 ms".
      auto ms = limit_.count();
      return "the secret service did not answer within " +
             (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }
    return step + ": " + text;
  }

 private:
  // The blocking iteration would sleep on if libsecret stayed silent, so a timer wakes it.
  // Milliseconds are truncated, hence the extra one: 2.4 ms left gives a 3 ms timer, where 2 ms
  // would wake before the deadline and loop again. The floor of 0 keeps a time already past from
  // becoming a huge unsigned delay.
  void iterate_until(Clock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    g_autoptr(GSource) wake = g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 0) + 1));
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context_.get());
    g_main_context_iteration(context_.get(), TRUE);
    // Another event may have ended the iteration with the timer still attached; dropping our
    // reference alone would leave it in the context.
    g_source_destroy(wake);
  }

  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::unique_ptr<GMainContext, void (*)(GMainContext*)> context_;
  gtk::GObjectPtr<GCancellable> cancel_;
  gtk::GObjectPtr<SecretService> service_;
  bool timed_out_ = false;
};

// The table holds bare pointers and copies nothing, so `key` must outlive it. The name must match
// the schema's attribute.
GHashTable* attributes(const std::string& key) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return a;
}

// OPENSSL_cleanse is not optimised away as a plain memset before a free can be. The length stays
// as it was; callers erase or overwrite the string next.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::of(App& app) {
  if (auto s = app.try_state<SecretStore>()) return s;
  app.manage(std::make_shared<SecretStore>());
  // Reads the store back from the app, so the caller gets the one the app holds.
  return app.try_state<SecretStore>();
}

SecretStore::~SecretStore() {
  for (auto& [k, v] : session_) wipe(v);
}

void SecretStore::forget_session(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = session_.find(key); it != session_.end()) {
    // Erasing only frees the memory, so the bytes are cleared first.
    wipe(it->second);
    session_.erase(it);
  }
}

void SecretStore::passed_over(const std::string& cause) {
  // The exchange is atomic: when two calls fail at the same time, one sees false and warns, the
  // other logs at debug level.
  if (!logged_.exchange(true))
    log::warn(TARGET, "The secret service is not used: secrets are kept for this session only", {{"cause", cause}});
  else
    log::debug(TARGET, "The secret service was passed over again", {{"cause", cause}});
}

// Memory is asked first, since an entry there means the latest set fell back and the service may
// hold an older value. Without a service, or after a timeout, the answer is "no secret" and not an
// error; a service that answers with a failure does give an error.
Result<std::optional<std::string>> SecretStore::get(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = session_.find(key); it != session_.end()) return it->second;
  }
  BoundedCall call(limit_);
  auto s = call.service();
  if (!s) {
    if (call.timed_out()) passed_over(s.error());
    return std::nullopt;  // nothing can have been kept there
  }
  g_autoptr(GHashTable) attrs = attributes(key);
  AsyncResult r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_lookup(*s, schema(), attrs, c, cb, data);
  });
  g_autoptr(GError) error = nullptr;
  std::unique_ptr<SecretValue, void (*)(gpointer)> value(
      r ? secret_service_lookup_finish(*s, r.get(), &error) : nullptr, secret_value_unref);
  if (error || !r) {
    std::string cause = call.cause("Failed to read the secret", error);
    if (!call.timed_out()) return fail(cause);
    passed_over(cause);
    return std::nullopt;
  }
  // No value and no error means that no item matches the key.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

// Answers where the value went and does not fail: whatever goes wrong with the service ends in the
// session map.
Result<SecretStorage> SecretStore::set(const std::string& key, const std::string& value) {
  BoundedCall call(limit_);
  auto s = call.service();
  std::string cause;
  if (s) {
    g_autoptr(GHashTable) attrs = attributes(key);
    std::unique_ptr<SecretValue, void (*)(gpointer)> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"), secret_value_unref);
    std::string label = "Halvi server password (" + key + ")";
    AsyncResult r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_store(*s, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), c, cb, data);
    });
    g_autoptr(GError) error = nullptr;
    gboolean ok = r ? secret_service_store_finish(*s, r.get(), &error) : FALSE;
    if (ok) {
      // Without this an older session value would hide the new one, because get looks in the map
      // first.
      forget_session(key);
      return SecretStorage::Keyring;
    }
    cause = call.cause("Failed to store the secret", error);
  } else {
    cause = s.error();
  }
  passed_over(cause);
  std::lock_guard lock(mutex_);
  // Clears the old bytes before the assignment, which may move to a new buffer and free the old
  // one as it is. For a new key this creates an empty entry, which wipe passes by.
  wipe(session_[key]);
  session_[key] = value;
  return SecretStorage::Session;
}

// The session copy goes first, so it is gone even when the service then fails.
Result<void> SecretStore::remove(const std::string& key) {
  forget_session(key);
  BoundedCall call(limit_);
  auto s = call.service();
  if (!s) {
    if (!call.timed_out()) return {};  // no service: nothing can be there
    passed_over(s.error());
    return fail("Failed to delete the secret: " + s.error());
  }
  g_autoptr(GHashTable) attrs = attributes(key);
  AsyncResult r = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_clear(*s, schema(), attrs, c, cb, data);
  });
  g_autoptr(GError) error = nullptr;
  if (r) secret_service_clear_finish(*s, r.get(), &error);
  // Unlike get and set, a timeout is an error here: the service may still hold the secret, and
  // memory cannot stand in for a deletion.
  if (call.timed_out()) {
    std::string cause = call.cause("", error);
    passed_over(cause);
    return fail("Failed to delete the secret: " + cause);
  }
  // Only the error counts. The finish call's own answer is dropped, so deleting a key that is not
  // there succeeds.
  if (error) return fail("Failed to delete the secret: " + error_text(error));
  return {};
}

}  // namespace halvi::plugins

/*
 * Registers the commands that read, store and delete a secret by key. Each handler looks up the
 * app's one secret store, wraps the store call in a lambda and awaits it through the runtime's
 * blocking_result, because the store may wait seconds for the secret service.
 */
#include "plugins/secret_commands.hpp"

#include "plugins/secret_store.hpp"

namespace halvi {

using plugins::SecretStorage;
using plugins::SecretStore;

void register_secret_commands(ipc::CommandRegistry& reg) {
  using ipc::CallContext;
  reg.async("get_secret", {"key"},
            [](CallContext& ctx, std::string key) -> asio::awaitable<Result<std::optional<std::string>>> {
              auto store = SecretStore::of(ctx.app);
              // Copies the store pointer and the key into the lambda, so the work keeps the store
              // alive and reads its own string rather than the coroutine's.
              auto work = [=] { return store->get(key); };
              co_return co_await ctx.app.runtime().blocking_result(work, "Secret worker failed: ");
            });
  // Answers where the secret went: "session" when no secret service answered.
  reg.async("set_secret", {"key", "value"},
            [](CallContext& ctx, std::string key, std::string value) -> asio::awaitable<Result<SecretStorage>> {
              auto store = SecretStore::of(ctx.app);
              auto work = [=] { return store->set(key, value); };
              co_return co_await ctx.app.runtime().blocking_result(work, "Secret worker failed: ");
            });
  reg.async("delete_secret", {"key"}, [](CallContext& ctx, std::string key) -> asio::awaitable<Result<void>> {
    auto store = SecretStore::of(ctx.app);
    auto work = [=] { return store->remove(key); };
    co_return co_await ctx.app.runtime().blocking_result(work, "Secret worker failed: ");
  });
}

}  // namespace halvi

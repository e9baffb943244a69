#include "persistence/commands.hpp"

#include "persistence/assets.hpp"
#include "persistence/backup.hpp"
#include "persistence/migrate.hpp"
#include "persistence/store_protocol.hpp"

namespace halvi {

namespace {

// The common shape of the store commands: resolve the data directory, run
// the file operation on the blocking pool, name the worker if it breaks.
template <class T>
void store_command(ipc::CommandRegistry& reg, std::string name,
                   Result<T> (*op)(const std::filesystem::path&, std::string_view), const char* worker_failed) {
  reg.async(std::move(name), {"name"},
            [op, worker_failed](ipc::CallContext& ctx, std::string store) -> asio::awaitable<Result<T>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              auto work = [op, &dir, &store] { return op(dir, store); };
              co_return co_await ctx.app.runtime().blocking_result(work, worker_failed);
            });
}

}  // namespace

void register_persistence_commands(ipc::CommandRegistry& reg) {
  // The store whose keys the migration moves: the page opens it by this name.
  reg.constant("GLOBAL_STORE", std::string(persistence::GLOBAL_STORE));
  store_command(reg, "backup_store", &persistence::backup_store_file, "Store backup worker failed: ");
  reg.async("rewrite_store_backup", {"name", "key", "value"},
            [](ipc::CallContext& ctx, std::string store, std::string key,
               std::optional<std::string> value) -> asio::awaitable<Result<void>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              auto work = [&] { return persistence::rewrite_store_backup(dir, store, key, value); };
              co_return co_await ctx.app.runtime().blocking_result(work, "Store backup worker failed: ");
            });
  store_command(reg, "recover_store", &persistence::recover_store_file, "Store recovery worker failed: ");
  store_command(reg, "stage_store", &persistence::stage_store_file, "Store staging worker failed: ");
  store_command(reg, "commit_store", &persistence::commit_store_file, "Store commit worker failed: ");
  store_command(reg, "migrate_store", &persistence::migrate_store_file, "Store migration worker failed: ");
}

}  // namespace halvi

#include "persistence/commands.hpp"

#include "persistence/assets.hpp"
#include "persistence/backup.hpp"
#include "persistence/migrate.hpp"
#include "persistence/store_protocol.hpp"

namespace halvi {

namespace {

// g++ 12 destroys a non-trivial capture of the lambda handed to the run
// time's blocking() twice (a double free, seen with ASan), so the lambda
// carries only a pointer to the work, which this coroutine's frame owns
// until the work has finished.
template <class Op>
auto run_blocking(Runtime& rt, Op op, const char* worker_failed)
    -> asio::awaitable<Result<typename std::invoke_result_t<Op&>::value_type>> {
  Op* work = &op;
  co_return co_await rt.blocking_result([work] { return (*work)(); }, worker_failed);
}

// The common shape of the store commands: resolve the data directory, run
// the file operation on the blocking pool, name the worker if it breaks.
template <class T>
void store_command(ipc::CommandRegistry& reg, std::string name,
                   Result<T> (*op)(const std::filesystem::path&, std::string_view), const char* worker_failed) {
  reg.async(std::move(name), {"name"},
            [op, worker_failed](ipc::CallContext& ctx, std::string store) -> asio::awaitable<Result<T>> {
              auto dir = CO_TRY(persistence::app_data_dir(ctx.app));
              co_return co_await run_blocking(
                  ctx.app.runtime(), [op, &dir, &store] { return op(dir, store); }, worker_failed);
            });
}

}  // namespace

void register_persistence_commands(ipc::CommandRegistry& reg) {
  store_command(reg, "backup_store", &persistence::backup_store_file, "Store backup worker failed: ");
  store_command(reg, "recover_store", &persistence::recover_store_file, "Store recovery worker failed: ");
  store_command(reg, "stage_store", &persistence::stage_store_file, "Store staging worker failed: ");
  store_command(reg, "commit_store", &persistence::commit_store_file, "Store commit worker failed: ");
  store_command(reg, "migrate_store", &persistence::migrate_store_file, "Store migration worker failed: ");
}

}  // namespace halvi

/*
 * Starts, stops and reports the local dev server of a project, and registers these actions as IPC
 * commands. Start and probe both go through prepare, which finds a recipe, inspects the project,
 * writes its artifacts and looks for a server that is already running. A start then records a run
 * in ProjectRuntimeStore and hands the rest to a detached worker thread, which shares the run's
 * status with later requests. The store's mutex guards the map of runs and each status has its own
 * mutex; neither is held while an old process is being ended.
 */
#include "project/runtime_commands.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/url.hpp"
#include "platform/log.hpp"
#include "project/inspection.hpp"
#include "project/listeners.hpp"
#include "project/readme_hints.hpp"
#include "project/runtime_artifacts.hpp"
#include "project/start_recipe.hpp"
#include "project/start_worker.hpp"
#include "project/supervision.hpp"
#include "project/text.hpp"

namespace halvi::project {
namespace fs = std::filesystem;

namespace {

using Level = ProjectRuntimeLogLevel;

// NO_RECIPE and NO_RUN are shown as they stand; the other texts pass through
// format_runtime_message with the inspection and the guide path.
constexpr std::string_view NO_RECIPE = "未识别到可启动脚本，可在项目设置里填写工作区启动脚本";
constexpr std::string_view ALREADY_SERVING = "已检测到当前项目的本地预览服务正在运行";
constexpr std::string_view STARTING = "正在扫描并启动当前项目";
constexpr std::string_view RUNNING_BASE = "项目已启动，已检测到可打开的预览地址";
constexpr std::string_view TIMEOUT_BASE = "项目进程已启动，但还没有探测到可打开的本地预览地址";
constexpr std::string_view NOT_STARTED = "项目服务器未启动，点击火箭开始启动";
constexpr std::string_view NO_RUN = "当前项目没有运行中的本地服务";

// Command, strategy, preview URL and logs keep their defaults; probe_project_runtime fills in the
// first two afterwards.
ProjectRuntimeStatus bare_status(ProjectRuntimePhase phase, const std::string& directory, std::string_view message) {
  ProjectRuntimeStatus s;
  s.phase = phase;
  s.directory = directory;
  s.message = std::string(message);
  return s;
}

// The first candidate that answers from a listener of the project's own: a
// process working inside the project. Someone else's server on a candidate
// port (an API the README names, another project on 5173) is not ours, and
// a listener whose holder cannot be seen is not taken for ours either.
std::optional<std::string> already_serving(const fs::path& project, const ProjectStartRecipe& recipe) {
  // One listener snapshot serves all candidates. If it cannot be taken, the project counts as not
  // serving and a start goes ahead.
  auto listeners = read_tcp_listeners();
  if (!listeners) return std::nullopt;
  for (const auto& candidate : recipe.preview_candidates) {
    auto url = parse_url(candidate);
    auto port = url ? port_or_default(*url) : std::nullopt;
    if (!port) continue;
    bool listening =
        std::any_of(listeners->begin(), listeners->end(), [&](const TcpListener& l) { return l.port == *port; });
    // The snapshot is checked first, so no request goes to a port without a listener. With
    // candidates on 5173 and 3000, where another project holds 5173 and this one answers on 3000,
    // the second is returned.
    if (!listening || !is_url_reachable(candidate)) continue;
    if (listener_owner(*port, *listeners, project) == ListenerOwner::Project) return candidate;
  }
  return std::nullopt;
}

// What the start and the probe share: recipe, inspection, artifacts and the
// test of the preview candidates.
struct Prepared {
  // When set, this is the final status and the caller returns it at once. With no recipe found,
  // the fields below are still at their defaults.
  std::optional<ProjectRuntimeStatus> answer;
  ResolvedProjectStartRecipe recipe;
  ProjectRuntimeInspection inspection;
  std::optional<std::string> guide;
};

Prepared prepare(App& app, const std::string& directory, const std::optional<std::string>& configured) {
  Prepared p;
  fs::path root(directory);
  auto hints = extract_readme_runtime_hints(root);
  auto recipe = resolve_project_start_recipe_from_directory(root, configured, hints);
  if (!recipe) {
    // Returning here means no guide or registry entry is written for a project without a recipe.
    p.answer = bare_status(ProjectRuntimePhase::Unavailable, directory, NO_RECIPE);
    return p;
  }
  p.recipe = std::move(*recipe);
  p.inspection = inspect_project_runtime(root, p.recipe, hints);
  // The artifacts are an aid, not a condition: a failed write is logged, guide stays empty and the
  // start or probe continues.
  if (auto guide = persist_runtime_artifacts(app, directory, p.recipe, p.inspection)) {
    p.guide = path_text(*guide);
  } else {
    log::warn("halvi_lib::project", "Failed to write the start guide", {{"error", guide.error()}});
  }
  // This runs after the artifacts are written, so the registry entry is renewed even for a project
  // that is already being served.
  if (auto serving = already_serving(root, p.recipe.recipe))
    p.answer = running_status(directory, p.recipe.recipe.command, p.recipe.recipe.strategy, *serving,
                              format_runtime_message(ALREADY_SERVING, p.inspection, p.guide));
  return p;
}

}  // namespace

Result<ProjectRuntimeStatus> start_project_runtime(App& app, ProjectRuntimeStore& store, const std::string& directory,
                                                   const std::optional<std::string>& configured) {
  // A run that is starting or running is answered as it is, which makes a repeated start harmless.
  // A stopped or failed run passes this check and is replaced below.
  if (auto current = store.get(directory);
      current && (current->phase == ProjectRuntimePhase::Starting || current->phase == ProjectRuntimePhase::Running))
    return *current;
  Prepared p = prepare(app, directory, configured);
  // This answer is not put in the store, so a server found running outside it does not become a
  // run that stop_project_runtime could end.
  if (p.answer) return *p.answer;

  const auto& recipe = p.recipe.recipe;
  ProjectRuntimeStatus initial;
  initial.phase = ProjectRuntimePhase::Starting;
  initial.directory = directory;
  initial.command = recipe.command;
  initial.strategy = recipe.strategy;
  initial.message = format_runtime_message(STARTING, p.inspection, p.guide);
  append_runtime_log(initial.logs, Level::Info, "开始扫描当前项目");
  append_runtime_log(initial.logs, Level::Info, "工作目录：" + p.inspection.working_directory_label);
  append_runtime_log(initial.logs, Level::Info, "环境检查：" + p.inspection.environment_summary);
  append_runtime_log(initial.logs, Level::Command, "准备启动：" + recipe.command);
  RuntimeHandle run = RuntimeHandle::create(std::move(initial));
  std::optional<ChildProcess> earlier;
  {
    std::lock_guard lock(store.mutex);
    // Taking the old process and replacing its entry under one lock keeps other users of the map
    // from finding the old run in between. The process is kept in a local so that it can be ended
    // after the lock is released.
    if (auto it = store.runs.find(directory); it != store.runs.end()) earlier = take_run_process(it->second);
    store.runs.insert_or_assign(directory, run);
  }
  // The earlier run's group is gone before the new one starts, so its ports
  // are free again; no lock is held meanwhile.
  end_taken_process(earlier, store.timings().stop_grace);

  // Both closing messages are formatted now, while the inspection and the guide path are at hand,
  // and travel with the worker's inputs.
  StartWorkerInputs inputs{p.recipe,
                           directory,
                           recipe.command,
                           path_text(p.recipe.working_directory),
                           recipe.preview_candidates,
                           format_runtime_message(RUNNING_BASE, p.inspection, p.guide),
                           format_runtime_message(TIMEOUT_BASE, p.inspection, p.guide),
                           run,
                           store.timings()};
  try {
    // The detached thread can outlive this call, so the inputs are moved into the lambda. It is
    // mutable because a const capture could only be copied from, not moved.
    std::thread([in = std::move(inputs)]() mutable { run_start_worker(std::move(in)); }).detach();
  } catch (const std::system_error& e) {
    // The run must not stay "starting" for ever.
    std::string text = std::string("启动失败：无法创建启动线程（") + e.what() + "）";
    // The failed run stays in the store, so later status requests can show the error, and its
    // phase lets the next start pass the check at the top.
    std::lock_guard lock(run.status->mutex);
    run.status->value.phase = ProjectRuntimePhase::Failed;
    run.status->value.message = text;
    append_runtime_log(run.status->value.logs, Level::Error, text);
    return fail(text);
  }
  // The worker may already be changing the status, so the answer is copied under its lock and may
  // show a later phase than Starting.
  std::lock_guard lock(run.status->mutex);
  return run.status->value;
}

// Ends the run recorded for exactly this directory text; the same path with a trailing slash is a
// different key. The run is not erased but set to Idle with its logs kept, so later status
// requests are answered from the store.
ProjectRuntimeStatus stop_project_runtime(ProjectRuntimeStore& store, const std::string& directory) {
  std::optional<ChildProcess> child;
  ProjectRuntimeStatus answer;
  {
    std::lock_guard lock(store.mutex);
    auto it = store.runs.find(directory);
    if (it == store.runs.end()) return bare_status(ProjectRuntimePhase::Idle, directory, NO_RUN);
    const RuntimeHandle& run = it->second;
    // The flag goes first so the worker, the install step and the monitor see it.
    child = take_run_process(run);
    // The status lock is taken inside the store lock. Code that needs both must keep this order,
    // or two threads could block each other.
    std::lock_guard status_lock(run.status->mutex);
    auto& s = run.status->value;
    s.phase = ProjectRuntimePhase::Idle;
    s.preview_url.reset();
    s.message = std::string(MESSAGE_STOPPED);
    append_runtime_log(s.logs, Level::Warning, std::string(MESSAGE_STOPPED));
    answer = s;
  }
  // The stop answers once the group is gone, but status requests and the
  // run's threads are not held up meanwhile.
  end_taken_process(child, store.timings().stop_grace);
  return answer;
}

// Starts no process and stores no run, but through prepare it does write the guide and the
// registry entry.
ProjectRuntimeStatus probe_project_runtime(App& app, const std::string& directory,
                                           const std::optional<std::string>& configured) {
  Prepared p = prepare(app, directory, configured);
  if (p.answer) return *p.answer;
  ProjectRuntimeStatus s =
      bare_status(ProjectRuntimePhase::Idle, directory, format_runtime_message(NOT_STARTED, p.inspection, p.guide));
  s.command = p.recipe.recipe.command;
  s.strategy = p.recipe.recipe.strategy;
  return s;
}

// The store, directory and command are taken by value so that they live in the coroutine frame
// while it is suspended; the lambda's references stay valid because the probe is awaited before
// the frame ends.
asio::awaitable<Result<ProjectRuntimeStatus>> get_project_runtime_status(App& app,
                                                                         std::shared_ptr<ProjectRuntimeStore> store,
                                                                         std::string directory,
                                                                         std::optional<std::string> configured) {
  // A recorded run answers without a probe, whatever its phase, including Idle after a stop.
  if (auto current = store->get(directory)) co_return *current;
  auto probe = [&app, &directory, &configured] { return probe_project_runtime(app, directory, configured); };
  try {
    // The probe reads files and may wait on network requests, so it is handed to the runtime's
    // blocking call. An exception from it becomes a failed Result.
    co_return co_await app.runtime().blocking(probe);
  } catch (const std::exception& e) {
    co_return fail(std::string("项目运行状态探测失败：") + e.what());
  }
}

}  // namespace halvi::project

namespace halvi {
using namespace project;

void stop_all_project_runs(App& app) {
  // Without a store there are no runs to end, so nothing happens.
  if (auto store = app.try_state<ProjectRuntimeStore>()) store->stop_all();
}

void register_project_runtime_commands(ipc::CommandRegistry& reg) {
  reg.declare<ProjectRuntimeLogLevel>();
  reg.declare<ProjectRuntimeLogEntry>();
  reg.declare<ProjectRuntimeStatus>();
  reg.declare<ProjectHandoffState>();
  reg.declare<ProjectHandoffResult>();
  reg.declare<ProjectRuntimePhase>();
  // The names in braces stand in the order of the handler's parameters after ctx; keep the two
  // lists in step.
  reg.async("get_project_runtime_status", {"directory", "configured_command"},
            [](ipc::CallContext& ctx, std::string directory,
               std::optional<std::string> configured) -> asio::awaitable<Result<ProjectRuntimeStatus>> {
              auto store = ctx.state<ProjectRuntimeStore>("store");
              // A coroutine may not use a plain return, so a missing store is reported with an
              // explicit co_return.
              if (!store) co_return fail(store.error());
              co_return co_await get_project_runtime_status(ctx.app, *store, std::move(directory),
                                                            std::move(configured));
            });
  // The handler returns after the scan and after an earlier run has been ended, but does not wait
  // for the new server; its progress is read through the status command.
  reg.sync("start_project_runtime", {"directory", "configured_command"},
           [](ipc::CallContext& ctx, std::string directory,
              std::optional<std::string> configured) -> Result<ProjectRuntimeStatus> {
             auto store = TRY(ctx.state<ProjectRuntimeStore>("store"));
             return start_project_runtime(ctx.app, *store, directory, configured);
           });
  reg.sync("stop_project_runtime", {"directory"},
           [](ipc::CallContext& ctx, std::string directory) -> Result<ProjectRuntimeStatus> {
             auto store = TRY(ctx.state<ProjectRuntimeStore>("store"));
             return stop_project_runtime(*store, directory);
           });
}

}  // namespace halvi

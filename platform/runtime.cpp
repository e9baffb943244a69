/*
 * Runs the worker threads, reports failed tasks and passes functions to the main thread through a
 * replaceable poster.
 */
#include "platform/runtime.hpp"

#include <cstdio>

namespace halvi {

// The work guard keeps the workers' run loops from returning while no task is queued.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Makes a second call harmless, as when the destructor follows an explicit shutdown.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Stopping makes the run loops return without draining queued handlers, so the joins below wait
  // only for handlers already running. A worker must not call this, as it would join itself.
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_pool_.stop();
  blocking_pool_.join();
}

void Runtime::spawn(asio::awaitable<void> task, std::string what) {
  spawn_on(io_.get_executor(), std::move(task), std::move(what));
}

void Runtime::spawn_on(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(ex, std::move(task), [this, what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    if (on_error) {
      on_error(what, e);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unknown failure\n", what.c_str());
    }
  });
}

void Runtime::post_main(std::function<void()> fn) {
  MainPoster poster;
  {
    // Copies the poster under the lock and calls it outside, so a poster that runs the function at
    // once can't deadlock on this mutex.
    std::lock_guard lock(main_mutex_);
    poster = main_poster_;
  }
  if (poster) poster(std::move(fn));
}

void Runtime::set_main_poster(MainPoster poster) {
  std::lock_guard lock(main_mutex_);
  main_poster_ = std::move(poster);
}

bool Runtime::has_main_poster() const {
  std::lock_guard lock(main_mutex_);
  return static_cast<bool>(main_poster_);
}

}  // namespace halvi

#pragma once
// The async run time: an Asio worker pool for tasks, a separate blocking
// pool for file and process work, and a hop onto the main (toolkit) thread.
#include <asio.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace halvi {

class Runtime {
 public:
  using MainPoster = std::function<void(std::function<void()>)>;

  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task; an escaping exception is reported through on_error (the
  // completion handler, never `detached`, so nothing is swallowed unseen).
  void spawn(asio::awaitable<void> task, std::string what);
  // The same on a given executor (a strand that holds the task's state).
  void spawn_on(asio::any_io_executor ex, asio::awaitable<void> task, std::string what);

  // Runs `work` on the blocking pool and resumes on the caller's executor;
  // exceptions propagate to the awaiting coroutine. `work` is a named
  // callable of the awaiting frame, which owns it (captures and all) until
  // the work has finished; the pool only gets a pointer to it.
  //
  // Why a named one: g++ 12 miscompiles a capturing closure that is a
  // temporary inside a co_await expression. It destroys a capture it never
  // built, so a closure owning a std::string frees it twice. The deleted
  // overloads make passing a temporary a compile error instead.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> blocking(F& work) {
    return asio::co_spawn(blocking_pool_, call<F, R>(&work), asio::use_awaitable);
  }
  template <class F>
  void blocking(F&& work) = delete;

  // Blocking work whose failure to complete becomes `worker_failed` + cause.
  template <class F, class T = typename std::invoke_result_t<F&>::value_type>
  asio::awaitable<Result<T>> blocking_result(F& work, std::string worker_failed) {
    return guarded<T>(blocking(work), std::move(worker_failed));
  }
  template <class F>
  void blocking_result(F&& work, std::string worker_failed) = delete;

  // Posts fn to the main thread (the toolkit's loop, or a test loop).
  void post_main(std::function<void()> fn);
  void set_main_poster(MainPoster poster);
  bool has_main_poster() const;

  // Runs `fn` on the main thread and resumes with its value on the caller's
  // executor. `fn` is named and owned by the awaiting frame (see blocking).
  template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>) asio::awaitable<R> on_main(F& fn) {
    auto ex = co_await asio::this_coro::executor;
    F* work = &fn;
    auto initiate = [this, work, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      post_main([work, h, ex] {
        auto value = std::make_shared<R>((*work)());
        asio::post(ex, [h, value]() mutable { std::move (*h)(std::move(*value)); });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(initiate, asio::use_awaitable);
  }
  template <class F>
  void on_main(F&& fn) = delete;

  // Runs `fn` on the blocking pool without waiting for it (from a plain
  // thread or a callback; a coroutine awaits `blocking` instead).
  template <class F>
  void post_blocking(F&& fn) {
    asio::post(blocking_pool_, std::forward<F>(fn));
  }

  // Stops accepting work and joins every thread.
  void shutdown();

  std::function<void(const std::string& what, std::exception_ptr)> on_error;

 private:
  // A coroutine function whose one parameter is trivial: nothing of the
  // work is copied into its frame.
  template <class F, class R>
  static asio::awaitable<R> call(F* work) {
    co_return (*work)();
  }
  template <class T>
  static asio::awaitable<Result<T>> guarded(asio::awaitable<Result<T>> work, std::string worker_failed) {
    try {
      co_return co_await std::move(work);
    } catch (const std::exception& e) {
      co_return fail(worker_failed + e.what());
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_pool_;
  mutable std::mutex main_mutex_;
  MainPoster main_poster_;
  bool stopped_ = false;
};

}  // namespace halvi

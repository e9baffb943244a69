// The hops of the run time with work that owns heap memory. Under the
// sanitizers (scripts/test-sanitized) a capture freed twice or read after
// its frame ended is reported; the compile-time checks keep the temporaries
// that g++ 12 miscompiles out of co_await expressions.
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "platform/testing/test_loop.hpp"

namespace halvi {
namespace {

// Longer than any small-string buffer: the capture owns a heap block.
const std::string LONG(200, 'x');

auto owning_closure() {
  return [text = LONG] { return text + "!"; };
}
using Owning = decltype(owning_closure());

template <class F>
concept TakesBlocking = requires(Runtime& rt, F&& f) {
  rt.blocking(std::forward<F>(f));
};
template <class F>
concept TakesBlockingResult = requires(Runtime& rt, F&& f) {
  rt.blocking_result(std::forward<F>(f), "");
};
template <class F>
concept TakesOnMain = requires(Runtime& rt, F&& f) {
  rt.on_main(std::forward<F>(f));
};

// A temporary closure is refused; a named one is taken by reference.
static_assert(!TakesBlocking<Owning> && TakesBlocking<Owning&> && TakesBlocking<const Owning&>);
static_assert(!TakesOnMain<Owning> && TakesOnMain<Owning&>);
static_assert(!TakesBlockingResult<decltype([] { return Result<int>(1); })>);

template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

TEST(Runtime, BlockingWorkOwnsItsCapturesUntilItEnds) {
  Runtime rt{2, 2};
  auto task = [](Runtime& rt) -> asio::awaitable<std::string> {
    auto work = owning_closure();
    auto first = co_await rt.blocking(work);
    // The same work again: the pool never moved from it.
    auto second = co_await rt.blocking(work);
    co_return first + second;
  };
  EXPECT_EQ(run(rt, task(rt)), LONG + "!" + LONG + "!");
}

TEST(Runtime, BlockingResultNamesTheWorkerWhenItThrows) {
  Runtime rt{2, 2};
  auto task = [](Runtime& rt, bool throws) -> asio::awaitable<Result<std::string>> {
    auto work = [text = LONG, throws]() -> Result<std::string> {
      if (throws) throw std::runtime_error(text.substr(0, 3));
      return text;
    };
    co_return co_await rt.blocking_result(work, "Worker failed: ");
  };
  EXPECT_EQ(run(rt, task(rt, false)), LONG);
  auto failed = run(rt, task(rt, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Worker failed: xxx");
  // A plain hop lets the exception reach the awaiting coroutine.
  auto throwing = [](Runtime& rt) -> asio::awaitable<std::string> {
    auto work = [text = LONG]() -> std::string { throw std::runtime_error(text.substr(0, 2)); };
    try {
      co_return co_await rt.blocking(work);
    } catch (const std::exception& e) {
      co_return std::string("caught ") + e.what();
    }
  };
  EXPECT_EQ(run(rt, throwing(rt)), "caught xx");
}

TEST(Runtime, OnMainRunsOnTheMainThreadAndResumesWithTheValue) {
  Runtime rt{2, 2};
  testing::TestLoop loop{rt};
  auto main = std::this_thread::get_id();
  auto task = [](Runtime& rt, std::thread::id main) -> asio::awaitable<std::string> {
    auto work = [text = LONG, main] { return std::this_thread::get_id() == main ? text : std::string("elsewhere"); };
    co_return co_await rt.on_main(work);
  };
  std::string got;
  asio::co_spawn(rt.io(), task(rt, main), [&](std::exception_ptr, std::string value) {
    got = std::move(value);
    loop.quit();
  });
  ASSERT_TRUE(loop.run_until_quit(std::chrono::seconds(30)));
  EXPECT_EQ(got, LONG);
}

}  // namespace
}  // namespace halvi

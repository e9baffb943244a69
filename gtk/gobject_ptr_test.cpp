/*
 * Drops the last reference once on the thread that owns the default main context and once on a
 * worker, and checks where and how often the release function runs.
 */
#include "gtk/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvi::gtk {
namespace {

struct Tracked {
  int releases = 0;
  std::thread::id released_on;
};

void release_tracked(Tracked* t) {
  ++t->releases;
  t->released_on = std::this_thread::get_id();
}

TEST(MainReleased, TheLastReferenceIsGivenBackOnTheMainThreadWhereverItEnds) {
  // Ownership of the context is what the deleter tests; without it even the first release would be
  // queued.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  Tracked on_main, on_worker;

  main_released(&on_main, release_tracked).reset();
  EXPECT_EQ(on_main.releases, 1) << "dropped on the main thread: given back at once";

  auto shared = main_released(&on_worker, release_tracked);
  std::thread worker([last = std::move(shared)]() mutable { last.reset(); });
  worker.join();
  // The worker held the last reference; it must not have released it there.
  EXPECT_EQ(on_worker.releases, 0);
  // The queued release runs only when the context is iterated.
  for (int i = 0; i < 100 && on_worker.releases == 0; ++i) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(on_worker.releases, 1);
  EXPECT_EQ(on_worker.released_on, std::this_thread::get_id());
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace halvi::gtk

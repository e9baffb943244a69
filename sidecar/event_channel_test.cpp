/*
 * Runs the event channel with far more events than it can hold. One test lets two senders compete
 * and checks that each one's numbers arrive in order; the other drops the stream first and expects
 * sending to finish all the same.
 */
#include "sidecar/event_channel.hpp"

#include <gtest/gtest.h>

#include "sidecar/test_support.hpp"

namespace halvi::sidecar {
namespace {

using namespace testing;

asio::awaitable<void> send_numbers(EventSender tx, int from, int count) {
  for (int i = 0; i < count; ++i) {
    CommandEvent e = Stdout{std::to_string(from + i)};
    co_await tx.send(std::move(e));
  }
}

TEST(EventChannel, SendersWaitWhileFullAndEveryEventArrivesInOrder) {
  Runtime rt{4, 2};
  auto [tx, stream] = make_event_channel(4);
  asio::co_spawn(rt.io(), send_numbers(tx, 0, 500), asio::detached);
  asio::co_spawn(asio::make_strand(rt.io()), send_numbers(tx, 1000, 500), asio::detached);
  { auto gone = std::move(tx); }
  // The test's own sender is gone by now, so the stream ends once both coroutines have released
  // theirs.
  auto events = collect(rt, stream);
  ASSERT_EQ(events.size(), 1000u);
  // Starting at -1 and 999 makes 0 and 1000 the first numbers expected.
  int last_low = -1, last_high = 999;
  for (auto& e : events) {
    int n = std::stoi(std::get<Stdout>(e).line);
    int& last = n < 1000 ? last_low : last_high;
    EXPECT_EQ(n, last + 1);
    last = n;
  }
}

TEST(EventChannel, SendsAfterTheReceiverIsGoneAreDropped) {
  Runtime rt{2, 1};
  auto [tx, stream] = make_event_channel(2);
  { auto gone = std::move(stream); }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::co_spawn(rt.io(), send_numbers(tx, 0, 100), [done](std::exception_ptr) { done->set_value(); });
  EXPECT_EQ(f.wait_for(LIMIT), std::future_status::ready);
}

}  // namespace
}  // namespace halvi::sidecar

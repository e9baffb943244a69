#include "host/close_handshake.hpp"

#include <gtest/gtest.h>

#include "platform/testing/test_loop.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;

// The handshake with a test main thread; the fallback is short so the
// no-answer path runs quickly, and long when a path must not reach it.
struct CloseHandshakeTest : ::testing::Test {
  Runtime rt{2, 1};
  testing::TestLoop loop{rt};
  int before_close = 0;
  int close_sent = 0;
  std::unique_ptr<CloseHandshake> hs;

  void make(std::chrono::milliseconds fallback, bool listening = true) {
    hs = std::make_unique<CloseHandshake>(rt,
                                          CloseHandshake::Hooks{[this] { ++before_close; },
                                                                [this] {
                                                                  ++close_sent;
                                                                  // The window's close request arrives at the handler
                                                                  // again.
                                                                  bool passed = hs->on_close_requested();
                                                                  EXPECT_TRUE(passed);
                                                                  loop.quit();
                                                                  return true;
                                                                }},
                                          fallback);
    if (listening) hs->page_listening();
  }
  // Runs posted main-thread work for a while (the page's answers arrive meanwhile).
  void settle(std::chrono::milliseconds d) {
    std::thread([this, d] {
      std::this_thread::sleep_for(d);
      loop.quit();
    }).detach();
    loop.run_until_quit();
  }
};

TEST_F(CloseHandshakeTest, ReadyLetsTheCloseProceedAtOnce) {
  make(60s);
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_EQ(before_close, 1);
  hs->ready();
  ASSERT_TRUE(loop.run_until_quit(5s));
  EXPECT_EQ(close_sent, 1);
  EXPECT_FALSE(hs->closing());
  EXPECT_FALSE(hs->close_allowed());
}

TEST_F(CloseHandshakeTest, CancelKeepsTheWindowAndTheNextCloseAsksAgain) {
  make(60s);
  EXPECT_FALSE(hs->on_close_requested());
  hs->cancel();
  settle(100ms);
  EXPECT_EQ(close_sent, 0);
  EXPECT_FALSE(hs->closing());
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_EQ(before_close, 2);
}

TEST_F(CloseHandshakeTest, NoAnswerClosesAfterTheFallback) {
  make(150ms);
  EXPECT_FALSE(hs->on_close_requested());
  ASSERT_TRUE(loop.run_until_quit(5s));
  EXPECT_EQ(close_sent, 1);
}

TEST_F(CloseHandshakeTest, AnAnswerAfterTheFallbackClosedSendsNoSecondClose) {
  for (bool ready : {true, false}) {
    close_sent = 0;
    make(100ms);
    EXPECT_FALSE(hs->on_close_requested());
    ASSERT_TRUE(loop.run_until_quit(5s));
    ASSERT_EQ(close_sent, 1);
    // The page's flush ends only now.
    if (ready)
      hs->ready();
    else
      hs->cancel();
    settle(200ms);
    EXPECT_EQ(close_sent, 1) << (ready ? "ready" : "cancel");
    EXPECT_FALSE(hs->closing()) << (ready ? "ready" : "cancel");
  }
}

TEST_F(CloseHandshakeTest, TwoCloseRequestsAskThePageOnce) {
  make(60s);
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_EQ(before_close, 1);
  hs->ready();
  ASSERT_TRUE(loop.run_until_quit(5s));
  EXPECT_EQ(close_sent, 1);
}

TEST_F(CloseHandshakeTest, ReadyWhileIdleLetsTheNextClosePassWithoutAsking) {
  make(60s);
  hs->ready();
  EXPECT_TRUE(hs->on_close_requested());
  EXPECT_EQ(before_close, 0);
}

TEST_F(CloseHandshakeTest, ALateCancelNeverShortensTheNextHandshake) {
  make(60s);
  EXPECT_FALSE(hs->on_close_requested());
  hs->cancel();
  hs->cancel();  // duplicate answer, nobody waiting
  settle(100ms);
  // A new handshake must wait for the page, not close on a stored wake-up.
  EXPECT_FALSE(hs->on_close_requested());
  settle(300ms);
  EXPECT_EQ(close_sent, 0);
  EXPECT_TRUE(hs->closing());
}

TEST_F(CloseHandshakeTest, APageThatDoesNotListenYetIsNotWaitedFor) {
  make(60s, false);
  EXPECT_TRUE(hs->on_close_requested());
  EXPECT_EQ(before_close, 0);
  EXPECT_FALSE(hs->closing());
  // Once it listens, a close waits for its answer.
  hs->page_listening();
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_EQ(before_close, 1);
}

TEST_F(CloseHandshakeTest, APageThatGoesMidHandshakeClosesTheWindowAtOnce) {
  make(60s);
  EXPECT_FALSE(hs->on_close_requested());
  hs->page_gone();
  ASSERT_TRUE(loop.run_until_quit(5s));
  EXPECT_EQ(close_sent, 1);
}

TEST_F(CloseHandshakeTest, AfterItsPageWentACloseProceedsUntilTheNextPageListens) {
  make(60s);
  hs->page_gone();
  EXPECT_TRUE(hs->on_close_requested());
  EXPECT_EQ(before_close, 0);
  hs->page_listening();
  EXPECT_FALSE(hs->on_close_requested());
  EXPECT_EQ(before_close, 1);
}

// The handshake can end with its fallback still to run (the window's state
// goes at exit): the fallback then reads nothing of it and sends no close.
TEST_F(CloseHandshakeTest, AHandshakeEndedWhileWaitingSendsNoClose) {
  for (auto fallback : {0ms, 100ms}) {
    close_sent = 0;
    make(fallback);
    EXPECT_FALSE(hs->on_close_requested());
    hs.reset();
    settle(300ms);
    EXPECT_EQ(close_sent, 0) << fallback.count() << " ms";
  }
}

}  // namespace
}  // namespace halvi

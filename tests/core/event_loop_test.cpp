/*
 * Tests the event-loop rules. The main thread gets one loop, created on first use and kept open.
 * Any other thread gets `RuntimeError` unless `run_on_fresh_loop` has installed a loop, and only
 * while that call runs. `run_until_complete` refuses to re-enter, and a closed loop refuses all
 * work; task exceptions pass through to the caller. `run_on_worker` runs a task on another thread
 * with its own loop. Its timed wait throws only after the worker has finished.
 */
#include "veltrix_tester/core/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltrix_tester::event_loop {
namespace {

TEST(EventLoopTest, MainThreadLoopIsCreatedOnceAndStaysOpen) {
  // Depends on the test running on the process's main thread.
  ASSERT_TRUE(is_main_thread());
  auto first = get_event_loop();
  EXPECT_EQ(first->run_until_complete([] { return 7; }), 7);
  auto second = get_event_loop();
  // Comparing the pointers checks that the same loop object is returned, not just an equal one.
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second->is_closed());
  EXPECT_FALSE(second->is_running());
}

TEST(EventLoopTest, OtherThreadsHaveNoLoopUntilOneIsInstalled) {
  std::thread([] {
    EXPECT_FALSE(is_main_thread());
    EXPECT_THROW(get_event_loop(), RuntimeError);
    const int value = run_on_fresh_loop([] {
      auto loop = get_event_loop();  // the fresh loop is current while it runs
      EXPECT_TRUE(loop->is_running());
      return 3;
    });
    EXPECT_EQ(value, 3);
    EXPECT_THROW(get_event_loop(), RuntimeError);  // and gone afterwards
  }).join();
}

TEST(EventLoopTest, RunningAndClosedLoopsRefuseToRun) {
  auto loop = new_event_loop();
  loop->run_until_complete([&] {
    EXPECT_TRUE(loop->is_running());
    // Inside a running task, both a nested run and `close` are refused.
    EXPECT_THROW(loop->run_until_complete([] { return 0; }), RuntimeError);
    EXPECT_THROW(loop->close(), RuntimeError);
    return 0;
  });
  loop->close();
  EXPECT_THROW(loop->run_until_complete([] { return 0; }), RuntimeError);
}

TEST(EventLoopTest, TaskExceptionsPropagateAndLeaveTheLoopUsable) {
  auto loop = new_event_loop();
  // The exception reaches the caller, and the loop is not left marked as running, so the next run
  // works.
  EXPECT_THROW(loop->run_until_complete([]() -> int { throw ValueError("x"); }), ValueError);
  EXPECT_FALSE(loop->is_running());
  EXPECT_EQ(loop->run_until_complete([] { return 1; }), 1);
}

TEST(EventLoopTest, WorkerRunsOnItsOwnThreadAndLoop) {
  const auto caller = std::this_thread::get_id();
  auto outer = new_event_loop();
  const bool other_thread = outer->run_until_complete([&] {
    return run_on_worker(
        [&] {
          // The worker's loop is current on the worker's thread while the task runs.
          EXPECT_TRUE(get_event_loop()->is_running());
          return std::this_thread::get_id() != caller;
        },
        std::chrono::seconds(5));
  });
  EXPECT_TRUE(other_thread);
}

TEST(EventLoopTest, BoundedWaitFailsOnlyAfterTheWorkerEnds) {
  std::atomic<bool> finished{false};
  // The task sleeps 300 ms against a 50 ms limit. `TimeoutError` is thrown, yet `finished` is
  // already true afterwards, so the call waited for the worker before throwing.
  EXPECT_THROW(run_on_worker(
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     finished = true;
                     return 0;
                   },
                   std::chrono::milliseconds(50)),
               TimeoutError);
  EXPECT_TRUE(finished.load());
  // An exception thrown on the worker is thrown again in the caller.
  EXPECT_THROW(run_on_worker([]() -> int { throw ValueError("inner"); }, std::chrono::seconds(5)),
               ValueError);
}

}  // namespace
}  // namespace veltrix_tester::event_loop

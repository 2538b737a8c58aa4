#include "veltrix_tester/core/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::interrupt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Waits (bounded) until the watcher has recorded a signal.
bool recorded_soon() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requested() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return requested() != 0;
}

TEST(InterruptTest, TheFirstSignalIsRecordedAndReportedOnce) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    std::atomic<int> reported{0};
    std::atomic<int> calls{0};
    {
      const Handler handler([&](int number) {
        reported = number;
        ++calls;
      });
      EXPECT_EQ(requested(), 0);
      EXPECT_NO_THROW(throw_if_requested());
      ASSERT_EQ(::raise(signal_number), 0);
      ASSERT_TRUE(recorded_soon());
      EXPECT_EQ(requested(), signal_number);
      EXPECT_EQ(reported.load(), signal_number);
      try {
        throw_if_requested();
        ADD_FAILURE() << "no stop request";
      } catch (const StopRequested& stop) {
        EXPECT_EQ(stop.signal_number(), signal_number);
      }
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(requested(), signal_number);  // still readable once the handler is gone
  }
  const Handler fresh;
  EXPECT_EQ(requested(), 0);
}

TEST(InterruptTest, ASecondSignalExitsAtOnceRemovingTheRegisteredFiles) {
  // The default death-test style forks: the child sees the folder made here.
  const TempDir dir;
  const fs::path pending = dir.path() / "pending";
  const fs::path released = dir.path() / "released";
  const fs::path created = dir.path() / "created";
  for (const int second : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          const Handler handler;
          dir.write("pending", "half");
          dir.write("released", "whole");
          const ScopedRemoval pending_removal(pending);
          ScopedRemoval released_removal(released);
          released_removal.release();
          const ScopedRemoval created_removal(created, [&] { dir.write("created", "new"); });
          ::raise(SIGINT);
          ::raise(second);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(128 + second), "");
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(created));
    EXPECT_TRUE(fs::exists(released));
  }
}

}  // namespace
}  // namespace veltrix_tester::interrupt

/*
 * Tests signal handling. While a `Handler` exists, the first SIGINT or SIGTERM is recorded and
 * readable through `requested()`. It is passed once to the handler's callback and makes
 * `throw_if_requested` throw `StopRequested`. A newly built `Handler` resets the record to 0. A
 * second signal ends the process at once with code 128 plus the signal number, removing every file
 * registered with `ScopedRemoval` unless it was released. The death test's child works on files in
 * a folder named after the parent's pid.
 */
#include "veltrix_tester/core/interrupt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::interrupt {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) until the watcher has recorded a signal.
bool recorded_soon() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond for up to 10 s, because the signal is recorded by a watcher, not
  // necessarily before `raise` returns.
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
    // The record outlives the handler, and only the construction below resets it.
    EXPECT_EQ(requested(), signal_number);  // still readable once the handler is gone
  }
  const Handler fresh;
  EXPECT_EQ(requested(), 0);
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// The folder of the files of the test process `pid`: the death-test child finds its parent's.
fs::path folder_of(pid_t pid) {
  return fs::temp_directory_path() / ("veltrix-interrupt-test-" + std::to_string(pid));
}

TEST(InterruptTest, ASecondSignalExitsAtOnceRemovingTheRegisteredFiles) {
  // A child that starts afresh: no other thread of this process is copied into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path folder = folder_of(::getpid());
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    fs::create_directories(folder);
    // Both files exist before the child starts, so their fate shows what the second signal did.
    for (const char* name : {"pending", "released"}) write_file(folder / name, "half");
    EXPECT_EXIT(
        {
          const fs::path there = folder_of(::getppid());
          const Handler handler;
          const ScopedRemoval pending(there / "pending");
          ScopedRemoval released(there / "released");
          released.release();
          const ScopedRemoval created(there / "created",
                                      [&] { write_file(there / "created", "new"); });
          ::raise(SIGINT);
          ::raise(second);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(128 + second), "");
    EXPECT_FALSE(fs::exists(folder / "pending"));
    EXPECT_FALSE(fs::exists(folder / "created"));
    // The released file survives the exit, while the two files still registered are gone.
    EXPECT_TRUE(fs::exists(folder / "released"));
    // Clears the folder so the next signal starts from fresh files.
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace veltrix_tester::interrupt

#include "veltrix_tester/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrix_tester::parallel {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnceEachOnItsOwnThread) {
  for (const std::size_t count : {0u, 1u, 2u, 7u, 33u}) {
    std::vector<std::atomic<int>> calls(count);
    std::vector<std::thread::id> threads(count);
    parallel_for(count, [&](std::size_t index) {
      if (index >= count) {
        ADD_FAILURE() << "index " << index << " called, of " << count;
        return;
      }
      calls[index].fetch_add(1);
      threads[index] = std::this_thread::get_id();
    });
    for (std::size_t index = 0; index < count; ++index) {
      EXPECT_EQ(calls[index].load(), 1) << "index " << index << " of " << count;
    }
    if (count > 0) {
      EXPECT_EQ(threads[0], std::this_thread::get_id()) << count;
    }
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), count) << count;
  }
}

// A custom type that is not a std::exception.
struct Stop {
  std::size_t index;
};

// Indices `throwing` throw (in the opposite of their order: the higher one first); the others
// are still running when the first throw happens. The lowest index's exception must come out,
// after every call has ended.
TEST(ParallelForTest, RethrowsTheLowestIndexAfterAllHaveEnded) {
  constexpr std::size_t kCount = 8;
  struct Case {
    std::size_t low;
    std::size_t high;
    bool standard;  // a std::runtime_error, or a Stop
  };
  for (const Case& c : {Case{0, 5, true}, Case{1, 3, true}, Case{2, 6, false}}) {
    std::atomic<bool> high_thrown{false};
    std::vector<std::atomic<bool>> ended(kCount);
    auto fail = [&c](std::size_t index) {
      if (c.standard) throw std::runtime_error(std::to_string(index));
      throw Stop{index};
    };
    auto work = [&](std::size_t index) {
      if (index == c.high) {
        high_thrown = true;
        fail(index);
      }
      while (!high_thrown) std::this_thread::yield();
      if (index == c.low) fail(index);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended[index] = true;
    };
    try {
      parallel_for(kCount, work);
      ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.standard);
      EXPECT_EQ(std::string(e.what()), std::to_string(c.low));
    } catch (const Stop& stop) {
      EXPECT_FALSE(c.standard);
      EXPECT_EQ(stop.index, c.low);
    }
    for (std::size_t index = 0; index < kCount; ++index) {
      if (index != c.low && index != c.high) {
        EXPECT_TRUE(ended[index]) << "index " << index;
      }
    }
  }
}

}  // namespace
}  // namespace veltrix_tester::parallel

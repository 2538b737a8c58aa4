#include "veltrix_tester/cell_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace veltrix_tester::scorecard {
namespace {

std::vector<std::int64_t> contents(const CellBuffer<std::int64_t>& buffer) {
  return std::vector<std::int64_t>(buffer.begin(), buffer.end());
}

// Sizes on both sides of the switch from heap storage to mapped pages (256 KiB).
class CellBufferGrowthTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CellBufferGrowthTest, KeepsEveryCellAcrossGrowthCopyAndShrink) {
  const std::size_t count = GetParam();
  CellBuffer<std::int64_t> buffer;
  std::vector<std::int64_t> expected(count);
  std::iota(expected.begin(), expected.end(), -7);
  for (const std::int64_t v : expected) buffer.push_back(v);
  EXPECT_EQ(buffer.size(), count);
  EXPECT_GE(buffer.capacity(), count);
  EXPECT_EQ(contents(buffer), expected);

  const CellBuffer<std::int64_t> copy = buffer;
  EXPECT_EQ(contents(copy), expected);

  buffer.shrink_to_fit();
  EXPECT_EQ(contents(buffer), expected);
  buffer.append(3, 42);
  expected.insert(expected.end(), 3, 42);
  EXPECT_EQ(contents(buffer), expected);
  buffer.trim();
  EXPECT_EQ(contents(buffer), expected);

  CellBuffer<std::int64_t> moved = std::move(buffer);
  EXPECT_EQ(contents(moved), expected);
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.capacity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CellBufferGrowthTest,
                         ::testing::Values(0, 1, 1000, 32767, 32768, 32769, 200000));

TEST(CellBufferTest, AWindowFillsBorrowedCellsInPlaceAndLeavesWhenFull) {
  std::vector<std::uint32_t> owner(8, 0);
  {
    auto window = CellBuffer<std::uint32_t>::window(owner.data() + 2, 4);
    for (std::uint32_t v = 1; v <= 4; ++v) window.push_back(v);
    EXPECT_EQ(window.data(), owner.data() + 2);
    EXPECT_EQ(owner, (std::vector<std::uint32_t>{0, 0, 1, 2, 3, 4, 0, 0}));
    // A fifth cell does not fit: the window moves to storage of its own, the owner's cells
    // beyond its room stay untouched.
    window.push_back(5);
    EXPECT_NE(window.data(), owner.data() + 2);
    EXPECT_EQ(std::vector<std::uint32_t>(window.begin(), window.end()),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(owner[6], 0u);
  }
  {
    // Released or destroyed, a window never frees what it borrowed.
    auto window = CellBuffer<std::uint32_t>::window(owner.data(), 2);
    window.push_back(9);
    window.shrink_to_fit();
    EXPECT_EQ(window.data(), owner.data());
    window.release();
  }
  EXPECT_EQ(owner[0], 9u);
}

TEST(CellBufferTest, ReservedMappedRoomCanBeFilledByWindowsAndTakenOver) {
  // The way a column read in pieces is built: room reserved in one buffer, stretches filled
  // through windows, then the buffer given its size.
  constexpr std::size_t kRoom = 100000;
  CellBuffer<double> slab;
  slab.reserve(kRoom);
  auto first = CellBuffer<double>::window(slab.data(), kRoom / 2);
  auto second = CellBuffer<double>::window(slab.data() + kRoom / 2, kRoom / 2);
  for (std::size_t i = 0; i < kRoom / 2; ++i) {
    first.push_back(static_cast<double>(i));
    second.push_back(static_cast<double>(kRoom / 2 + i));
  }
  slab.resize(kRoom);
  slab.trim();
  for (std::size_t i = 0; i < kRoom; ++i) ASSERT_EQ(slab[i], static_cast<double>(i)) << i;

  auto integers = CellBuffer<std::int64_t>::adopt(std::move(slab));
  EXPECT_TRUE(slab.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(integers.size(), kRoom);
}

}  // namespace
}  // namespace veltrix_tester::scorecard

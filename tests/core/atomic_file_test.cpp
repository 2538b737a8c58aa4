#include "veltrix_tester/core/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::atomic_file {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FileSizeLimit;
using ::testing::HasSubstr;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "report.json";
  replace_file(target, "first");
  EXPECT_EQ(TempDir::read(target), "first");

  // A hard link to the old file keeps the old content: the new one took the name by a rename
  // and never wrote into the old file.
  fs::create_hard_link(target, dir.path() / "old.json");
  replace_file(target, std::string(100000, 'x'));
  EXPECT_EQ(TempDir::read(target), std::string(100000, 'x'));
  EXPECT_EQ(TempDir::read(dir.path() / "old.json"), "first");
  replace_file(target, "");
  EXPECT_EQ(TempDir::read(target), "");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("old.json", "report.json"));
}

TEST(ReplaceFile, AWriteThatFailsMidwayLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.write("report.json", "the old report");
  {
    FileSizeLimit limit(4096);
    try {
      replace_file(target, std::string(10000, 'x'));
      FAIL() << "no error";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(std::string(error.what()), "[Errno 27] File too large: '" + target.string() + "'");
    }
  }
  EXPECT_EQ(TempDir::read(target), "the old report");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("report.json"));
}

TEST(ReplaceFile, ATargetThatCannotTakeTheFileIsAFileSystemError) {
  TempDir dir;
  dir.write("folder/inside", "kept");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir.path() / "folder", "Is a directory"},
      {dir.path() / "missing" / "report.json", "No such file or directory"},
  };
  for (const auto& [target, reason] : cases) {
    try {
      replace_file(target, "new");
      ADD_FAILURE() << target << ": no error";
    } catch (const FileSystemError& error) {
      EXPECT_THAT(error.what(), HasSubstr(reason + ": '" + target.string() + "'"));
    }
  }
  EXPECT_THAT(names_in(dir.path()), ElementsAre("folder"));
  EXPECT_THAT(names_in(dir.path() / "folder"), ElementsAre("inside"));
}

}  // namespace
}  // namespace veltrix_tester::atomic_file

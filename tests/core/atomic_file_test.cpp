/*
 * Checks three file helpers. replace_file swaps new content in under a name, ClaimedFile reserves
 * a fresh name until keep is called, and ensure_writable_folder makes sure a folder exists and can
 * take files. TempDir gives each test a private folder, and names_in lists it sorted, so tests can
 * check that no temporary or probe file is left behind. Failures reach the caller as
 * FileSystemError, with an errno-style message naming the path.
 */
#include "veltrix_tester/core/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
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

// Sorted so the ElementsAre checks do not depend on directory order.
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
  // Empty content still replaces the file. The sorted listing shows only the two expected names,
  // so no replacement left a temporary file behind.
  replace_file(target, "");
  EXPECT_EQ(TempDir::read(target), "");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("old.json", "report.json"));
}

TEST(ReplaceFile, AWriteThatFailsMidwayLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.write("report.json", "the old report");
  {
    // Inside this scope, writes beyond 4096 bytes fail, so the 10000-byte write stops partway with
    // file-too-large. The limit ends with the scope, before the checks below read the file.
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
  // A folder at the target or a missing parent folder makes the call fail, and the listings show
  // that no file was added or removed.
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

TEST(ClaimedFile, OneClaimPerNameAndAClaimNotKeptLeavesNothing) {
  const TempDir dir;
  const fs::path path = dir.path() / "results.csv";
  {
    // A claim creates the file empty and holds the name; a second claim while it lives returns
    // nullopt instead of throwing.
    std::optional<ClaimedFile> first = ClaimedFile::claim(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), path);
    EXPECT_EQ(TempDir::read(path), "");
    EXPECT_FALSE(ClaimedFile::claim(path));
  }
  EXPECT_FALSE(fs::exists(path));  // dropped without keep
  {
    std::optional<ClaimedFile> claim = ClaimedFile::claim(path);
    ASSERT_TRUE(claim);
    replace_file(claim->path(), "filled");
    claim->keep();
  }
  EXPECT_EQ(TempDir::read(path), "filled");
  EXPECT_FALSE(ClaimedFile::claim(path));
  // After keep, the file outlives the claim, and because the name now exists no later claim gets
  // it. A missing parent folder throws instead of returning nullopt.
  EXPECT_THROW(ClaimedFile::claim(dir.path() / "missing" / "x.csv"), FileSystemError);
}

TEST(ClaimedFile, ThreadsRacingForOneNameGetItOnce) {
  const TempDir dir;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Eight threads claim one name at once; exactly one claim succeeds, and its kept file is the
  // only entry.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::optional<ClaimedFile> claim = ClaimedFile::claim(dir.path() / "stem.csv");
      if (claim) {
        ++won;
        claim->keep();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_THAT(names_in(dir.path()), ElementsAre("stem.csv"));
}

TEST(EnsureWritableFolder, CreatesAMissingFolderAndRefusesWhatTakesNoFiles) {
  const TempDir dir;
  dir.write("file", "x");
  struct Case {
    std::string folder;
    std::string error;  // empty: usable
  };
  const std::vector<Case> cases = {
      {"new/nested", ""},
      {".", ""},
      {"file", "[Errno 20] Not a directory: '"},
      {"file/below", "[Errno 20] Not a directory: '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir.path() / c.folder;
    if (c.error.empty()) {
      ensure_writable_folder(folder);
      EXPECT_TRUE(fs::is_directory(folder));
      // No name starting with "." is left in a folder that was accepted.
      EXPECT_THAT(names_in(folder),
                  ::testing::Not(::testing::Contains(::testing::StartsWith("."))));
    } else {
      try {
        ensure_writable_folder(folder);
        ADD_FAILURE() << "no error";
      } catch (const FileSystemError& error) {
        // A path that is a file, or that runs through one, is refused with errno 20, naming the
        // whole path.
        EXPECT_EQ(std::string(error.what()), c.error + folder.string() + "'");
      }
    }
  }
}

}  // namespace
}  // namespace veltrix_tester::atomic_file

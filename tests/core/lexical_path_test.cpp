/*
 * Checks that lexical_path::normal gives one spelling for a path written in several ways, working
 * on the text alone.
 */
#include "veltrix_tester/core/lexical_path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veltrix_tester::lexical_path {
namespace {

TEST(LexicalPathTest, OneFolderWrittenInSeveralWaysHasOneForm) {
  // Repeated slashes, "." segments and trailing slashes drop out. ".." stays where it is written,
  // the empty path becomes ".", and the root keeps its single slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mroot", "mroot"},
      {"mroot/", "mroot"},
      {"./mroot", "mroot"},
      {"mroot//", "mroot"},
      {"data/", "data"},
      {"./data//x/.", "data/x"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {".//.", "."},
      {"/a//b/", "/a/b"},
      {"//a/./b", "/a/b"},
      {"a/../b", "a/../b"},
      {"../x/", "../x"},
      {"/", "/"},
      {"/./", "/"},
      {"a b/ c", "a b/ c"},
      {".hidden/", ".hidden"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normal(given).string(), expected) << given;
  }
}

}  // namespace
}  // namespace veltrix_tester::lexical_path

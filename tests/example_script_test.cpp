// scripts/run-example.sh on an existing build (VELTRIX_EXAMPLE_BUILD_DIR): its output folder is
// taken from the caller's folder, and what that folder already held stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrix_tester {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::TempDir;

const fs::path kScript =
    fs::path(VELTRIX_TESTER_EXAMPLES_DIR) / ".." / "scripts" / "run-example.sh";

// The names in `folder` that start with `prefix`, sorted.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExampleScriptTest, OutputFolderIsTheCallersAndKeepsItsFiles) {
  struct Case {
    const char* name;
    bool relative;         // the argument is given relative to the caller's folder
    const char* argument;  // relative to the caller's folder, or to the scratch folder
    const char* output;    // where the outputs must land, relative to the scratch folder
  };
  const Case cases[] = {
      {"relative, with .. and a blank", true, "../my outputs/example", "my outputs/example"},
      {"absolute", false, "absolute out", "absolute out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path caller = dir.path() / "caller";
    fs::create_directories(caller);
    const fs::path output = dir.path() / c.output;
    // What the user had in the output folder before the run.
    const std::vector<std::string> kept = {"service/notes.txt", "local/notes.txt",
                                           "service/results_mine.csv", "local/charts_mine/a.svg",
                                           "readme.txt"};
    for (const std::string& file : kept) dir.write(std::string(c.output) + "/" + file, file);

    const std::string argument =
        c.relative ? std::string(c.argument) : (dir.path() / c.argument).string();
    const ChildResult result = testing::run_child(
        {.program = "/bin/bash",
         .args = {kScript.string(), argument},
         .working_dir = caller,
         .environment = {{"VELTRIX_EXAMPLE_BUILD_DIR", VELTRIX_TESTER_BUILD_DIR}},
         .timeout_seconds = 300});
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;

    for (const std::string& file : kept) {
      EXPECT_EQ(TempDir::read(output / file), file) << file;
    }
    for (const std::string mode : {"service", "local"}) {
      const auto results = names_starting(output / mode, "results_acme_" + mode + "_default_");
      ASSERT_EQ(results.size(), 1u) << mode;
      EXPECT_NE(
          result.standard_output.find("results CSV:  " + (output / mode / results[0]).string()),
          std::string::npos)
          << result.standard_output;
      EXPECT_EQ(names_starting(output / mode, "detailed_kpi_report_acme_").size(), 1u) << mode;
    }
    // Only this run's outputs are listed, none of the files that were there before.
    EXPECT_EQ(result.standard_output.find("_mine"), std::string::npos) << result.standard_output;
    EXPECT_NE(
        result.standard_output.find(
            "run-example: the program is " +
            (fs::path(VELTRIX_TESTER_BUILD_DIR) / "veltrix-tester").lexically_normal().string()),
        std::string::npos)
        << result.standard_output;
  }
}

}  // namespace
}  // namespace veltrix_tester

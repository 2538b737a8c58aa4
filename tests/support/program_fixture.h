// A test fixture that runs the real veltrix-tester program (VELTRIX_TESTER_BINARY) as a child
// process in a "work" folder of its own temporary folder. Each test owns its fixture; run children
// from the test's thread.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_FIXTURE_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrix_tester::testing {

class ProgramFixture : public ::testing::Test {
 protected:
  using Environment = std::map<std::string, std::optional<std::string>>;

  ProgramFixture() { std::filesystem::create_directories(work()); }

  // The folder the program runs in unless a test says otherwise: "work" in the temporary folder.
  std::filesystem::path work() const { return dir_.path() / "work"; }

  // The options that run veltrix-tester with `args` in `working_dir` (the work folder when
  // empty); the key-vault check is skipped unless `environment` says otherwise.
  ChildOptions options(const std::vector<std::string>& args, Environment environment = {},
                       const std::filesystem::path& working_dir = {}) const {
    return tester_options(VELTRIX_TESTER_BINARY, args, working_dir.empty() ? work() : working_dir,
                          std::move(environment));
  }

  // Runs veltrix-tester as `options` says and waits for it.
  ChildResult run(const std::vector<std::string>& args, Environment environment = {},
                  const std::filesystem::path& working_dir = {}) const {
    return run_child(options(args, std::move(environment), working_dir));
  }

  TempDir dir_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_PROGRAM_FIXTURE_H_

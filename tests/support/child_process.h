// Runs a program as a child process with a controlled environment and working folder, and
// collects its exit status, standard output and standard error. For tests of the real
// veltrix-tester binary.
//
// The child's environment is the test process's environment without the variables that steer
// veltrix-tester (every AZURE_*, VELTRIX_* and OPENAI_* variable, SKIP_TLS_VERIFY,
// PROMPT_DIALECT_ENABLED, PROMPT_OPTIM_MODE, DEFAULT_MODEL), then the given settings. Its
// standard input is /dev/null. A child that outlives the time-out is killed.
//
// Threads: `run_child` may be called from any thread; it blocks until the child has ended.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrix_tester::testing {

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // The child's working folder; the test process's when empty.
  std::filesystem::path working_dir;
  // Variables set (or, with nullopt, removed) on top of the cleaned environment.
  std::map<std::string, std::optional<std::string>> environment;
  double timeout_seconds = 60.0;
  // When set, the child starts with this soft and hard limit of open files (soft <= hard, and
  // the hard limit not above the test process's own).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open_files_limit;
};

struct ChildResult {
  int exit_status = -1;    // the exit status; 128 + signal number when killed by a signal
  bool timed_out = false;  // killed after the time-out
  std::string standard_output;
  std::string standard_error;
};

// Starts the program and waits for it. Throws std::runtime_error when it cannot be started.
ChildResult run_child(const ChildOptions& options);

// True when `name` is one of the variables the child never inherits.
bool is_cleared_variable(const std::string& name);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_CHILD_PROCESS_H_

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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A child started and not yet waited for: signal it while it runs, then `wait`. Its output is
// read only by `wait` (a child that writes more than a pipe holds blocks until then). A child
// never waited for is killed and reaped on destruction.
class RunningChild {
 public:
  // Starts the program. Throws std::runtime_error when it cannot be started.
  explicit RunningChild(const ChildOptions& options);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Sends `signal_number` to the child.
  void signal(int signal_number) const;
  // Reads the child's output until its standard error holds `text`; false when the child closed
  // it or `timeout_seconds` passed first.
  bool wait_for_standard_error(const std::string& text, double timeout_seconds);
  // Collects the output until the child ends (killing it after the time-out) and reaps it. Once.
  ChildResult wait();

 private:
  // Reads what the child writes until `done` says so, both pipes are closed (true), or the
  // deadline passes (false).
  bool pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

  std::chrono::steady_clock::time_point deadline_;
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildResult result_;
};

// Starts the program and waits for it. Throws std::runtime_error when it cannot be started.
ChildResult run_child(const ChildOptions& options);

// The options that run the veltrix-tester program `program` with `args` in `working_dir`, within
// 60 s, the key-vault check skipped unless `environment` sets VELTRIX_TESTER_SKIP_KEYVAULT.
ChildOptions tester_options(std::filesystem::path program, std::vector<std::string> args,
                            std::filesystem::path working_dir,
                            std::map<std::string, std::optional<std::string>> environment = {});

// True when `name` is one of the variables the child never inherits.
bool is_cleared_variable(const std::string& name);

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_CHILD_PROCESS_H_

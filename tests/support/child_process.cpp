/*
 * Starts a child with posix_spawn, with its output and error sent through two pipes. The
 * constructor builds the environment and arguments and hands the pipes' read ends to the object.
 * pump drains both ends with poll until a condition holds, both ends reach end of file, or a
 * deadline passes. wait runs pump against the deadline fixed at construction, kills the child on
 * time-out and reaps it; the destructor kills and reaps any child that wait never took over.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace veltrix_tester::testing {
namespace {

bool starts_with(const std::string& value, const char* prefix) {
  return value.rfind(prefix, 0) == 0;
}

// A pipe whose ends are closed on destruction.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps these ends out of the child after exec; dup2 onto descriptors 1 and 2 makes
    // copies without that flag, so only those two survive.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

// Three prefixes and four whole names: OPENAI_API_KEY and VELTRIX_X are cleared, while
// DEFAULT_MODEL_X is kept because DEFAULT_MODEL is compared whole.
bool is_cleared_variable(const std::string& name) {
  return starts_with(name, "AZURE_") || starts_with(name, "VELTRIX_") ||
         starts_with(name, "OPENAI_") || name == "SKIP_TLS_VERIFY" ||
         name == "PROMPT_DIALECT_ENABLED" || name == "PROMPT_OPTIM_MODE" || name == "DEFAULT_MODEL";
}

RunningChild::RunningChild(const ChildOptions& options)
    : deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(options.timeout_seconds))) {
  // A map sorts by name and lets a later assignment replace an inherited value, so
  // options.environment wins and can even bring back a cleared variable.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (!is_cleared_variable(name)) variables[name] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into env_texts, which is not changed again, so they stay valid through
  // posix_spawn.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts;
  if (options.open_files_limit) {
    // The shell lowers the limits (soft first, so that it never exceeds the hard one) and then
    // becomes the program.
    const auto [soft, hard] = *options.open_files_limit;
    // The program becomes $0 and its arguments $@; a limit of {64, 256} runs "ulimit -S -n 64 &&
    // ulimit -H -n 256 && exec ...", and argv[0] is then /bin/sh.
    arg_texts = {"/bin/sh", "-c",
                 "ulimit -S -n " + std::to_string(soft) + " && ulimit -H -n " +
                     std::to_string(hard) + " && exec \"$0\" \"$@\""};
  }
  arg_texts.push_back(options.program.string());
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path; it returns the error number
  // instead of setting errno, hence strerror(spawned).
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + options.program.string() + ": " +
                             std::strerror(spawned));
  }
  // The parent drops its write ends so that the read ends reach end of file once the child's side
  // closes; if spawning threw, the Pipe destructors close all four ends.
  out.close_write();
  err.close_write();
  pid_ = pid;
  out_fd_ = out.fds[0];
  err_fd_ = err.fds[0];
  // Setting these to -1 keeps the Pipe destructors from closing the descriptors the object now
  // owns.
  out.fds[0] = -1;
  err.fds[0] = -1;
}

RunningChild::~RunningChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void RunningChild::signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool RunningChild::pump(std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& done) {
  std::string* sinks[2] = {&result_.standard_output, &result_.standard_error};
  int* fds[2] = {&out_fd_, &err_fd_};
  char buffer[65536];
  // Each round checks done, then turns the time left into whole milliseconds for poll (0.9 ms left
  // truncates to 0 and returns false), then reads at most one 64 KiB chunk from each ready pipe.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (done && done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        polls[count] = {*fds[i], POLLIN, 0};
        which[count] = i;
        ++count;
      }
    }
    const int ready = ::poll(polls, count, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t p = 0; p < count; ++p) {
      if (polls[p].revents == 0) continue;
      // A read of 0 is end of file; that and any error other than EINTR retire the pipe, and the
      // loop ends once both pipes are retired.
      const ssize_t got = ::read(polls[p].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[which[p]]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(*fds[which[p]]);
        *fds[which[p]] = -1;
      }
    }
  }
  // Both pipes are closed here, so the result is true without a condition; with one, standard
  // error closing without the text gives false.
  return !done || done();
}

bool RunningChild::wait_for_standard_error(const std::string& text, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  // The child's overall deadline still caps this wait.
  return pump(std::min(deadline, deadline_),
              [&] { return result_.standard_error.find(text) != std::string::npos; });
}

ChildResult RunningChild::wait() {
  const pid_t pid = pid_;
  // Clearing pid_ first keeps the destructor from killing and waiting again.
  pid_ = -1;
  // The deadline counts from construction, not from this call; a false from pump (time-out or a
  // poll error) marks timed_out and kills the child.
  if (!pump(deadline_, {})) {
    result_.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) reports 137.
    result_.exit_status = 128 + WTERMSIG(status);
  }
  return std::move(result_);
}

ChildResult run_child(const ChildOptions& options) { return RunningChild(options).wait(); }

ChildOptions tester_options(std::filesystem::path program, std::vector<std::string> args,
                            std::filesystem::path working_dir,
                            std::map<std::string, std::optional<std::string>> environment) {
  // emplace leaves an existing key alone, so a caller's value, even nullopt, takes precedence.
  environment.emplace("VELTRIX_TESTER_SKIP_KEYVAULT", "1");
  return {.program = std::move(program),
          .args = std::move(args),
          .working_dir = std::move(working_dir),
          .environment = std::move(environment),
          .timeout_seconds = 60};
}

}  // namespace veltrix_tester::testing

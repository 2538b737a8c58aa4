// Interrupts of the program: SIGINT and SIGTERM turned into an orderly stop, and a second one into
// an immediate exit that leaves no temporary file behind.
//
// While a `Handler` lives, the first SIGINT or SIGTERM is only recorded: `requested()` gives its
// number from then on (work in progress checks it and winds down), and the handler's callback
// runs once. A second one ends the process at once with exit status 128 + its number, after
// removing every file that a live `ScopedRemoval` names. The signal handler itself only writes the
// signal's number into a pipe (async-signal-safe); a watcher thread of the Handler reads it and
// does the rest, so the callback and the removal run in ordinary thread context.
//
// Threads: `requested`, `throw_if_requested` and `ScopedRemoval` are safe from any thread. At
// most one Handler lives at a time; create and destroy it on one thread.
#ifndef VELTRIX_TESTER_CORE_INTERRUPT_H_
#define VELTRIX_TESTER_CORE_INTERRUPT_H_

#include <filesystem>
#include <functional>
#include <thread>

namespace veltrix_tester::interrupt {

class Handler {
 public:
  // Installs the handler for SIGINT and SIGTERM and starts the watcher; clears the signal
  // recorded by an earlier Handler. `on_first` (when set) runs on the watcher thread once, with
  // the number of the first signal. Throws RuntimeError when the pipe, the thread or the
  // handlers cannot be set up (nothing is left installed then).
  explicit Handler(std::function<void(int)> on_first = {});
  // Restores the dispositions that were in force before and stops the watcher. The recorded
  // signal stays readable through `requested()`.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

 private:
  void watch();
  // Ends the watcher thread and closes the pipe.
  void stop_watcher();

  std::function<void(int)> on_first_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

// The number of the first SIGINT or SIGTERM received while the latest Handler lived; 0 when none
// was.
int requested() noexcept;

// Throws StopRequested carrying `requested()` when a signal was recorded; else does nothing.
void throw_if_requested();

// While it lives, `path` is removed should the process end at once on a second signal. It never
// removes the file itself.
class ScopedRemoval {
 public:
  // Registers `path`. `create`, when given, runs while the registration is held, so that an
  // immediate exit comes either before it or after it, and then removes what it made. Errors of
  // `create` propagate and leave nothing registered.
  explicit ScopedRemoval(std::filesystem::path path, const std::function<void()>& create = {});
  ~ScopedRemoval();
  ScopedRemoval(const ScopedRemoval&) = delete;
  ScopedRemoval& operator=(const ScopedRemoval&) = delete;

  // Ends the registration early (the destructor then does nothing).
  void release();

 private:
  std::filesystem::path path_;
  bool registered_ = false;
};

}  // namespace veltrix_tester::interrupt

#endif  // VELTRIX_TESTER_CORE_INTERRUPT_H_

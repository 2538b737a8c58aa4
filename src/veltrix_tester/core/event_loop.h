// A minimal per-thread event loop: the contract local agent turns rely on.
//
// A loop runs one task at a time to completion on the calling thread (`run_until_complete`);
// while it does, the loop is "running" and is the thread's current loop. Each thread has at
// most one current loop. The main thread gets one created on first request that stays open;
// any other thread has none unless one is installed, and asking for it is a RuntimeError.
// A closed loop refuses to run anything. `run_on_worker` runs a task on a one-off thread with
// a fresh loop of its own and waits for it with a bound.
//
// Thread safety: a loop belongs to the thread that runs it; the current-loop slot is per
// thread. `run_on_worker` may be called from any thread.
#ifndef VELTRIX_TESTER_CORE_EVENT_LOOP_H_
#define VELTRIX_TESTER_CORE_EVENT_LOOP_H_

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::event_loop {

// Create loops with new_event_loop(): a loop is always shared-owned.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool is_running() const { return running_; }
  bool is_closed() const { return closed_; }
  // Closes the loop; later runs fail. Closing a running loop is a RuntimeError.
  void close();

  // Runs `task` to completion on the calling thread and returns its result; an exception of
  // the task propagates. While it runs, this loop is the thread's current loop (the previous
  // one is put back afterwards). Throws RuntimeError when the loop is closed or already running.
  template <typename F>
  auto run_until_complete(F&& task) -> decltype(task()) {
    Scope scope(*this);
    return std::forward<F>(task)();
  }

 private:
  // Marks the loop running and current for the scope of one run.
  class Scope {
   public:
    explicit Scope(EventLoop& loop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EventLoop& loop_;
    std::shared_ptr<EventLoop> previous_;
    bool previous_installed_;
  };

  bool running_ = false;
  bool closed_ = false;
};

// True on the thread that initialised the program.
bool is_main_thread();

// The calling thread's current loop. On the main thread a loop is created and installed on
// first request. Throws RuntimeError ("There is no current event loop in thread ...") on any
// other thread without an installed loop. A closed loop is returned as it is.
std::shared_ptr<EventLoop> get_event_loop();
// Installs `loop` as the calling thread's current loop (nullptr: none).
void set_event_loop(std::shared_ptr<EventLoop> loop);
// A new loop, not installed.
std::shared_ptr<EventLoop> new_event_loop();

// Runs `task` on a new loop that is current on the calling thread while it runs and is closed
// afterwards; the thread has no current loop when it returns.
template <typename F>
auto run_on_fresh_loop(F&& task) -> decltype(task()) {
  auto loop = new_event_loop();
  set_event_loop(loop);
  struct Cleanup {
    std::shared_ptr<EventLoop> loop;
    ~Cleanup() {
      set_event_loop(nullptr);
      loop->close();
    }
  } cleanup{loop};
  return loop->run_until_complete(std::forward<F>(task));
}

// Runs `task` on a one-off worker thread (on a fresh loop of its own) and waits at most `wait`
// for its outcome. Returns its result or rethrows its exception. When the wait runs out, a
// TimeoutError is thrown, but only after the worker has finished: the worker is always joined
// before this returns.
template <typename F>
auto run_on_worker(F task, std::chrono::duration<double> wait) -> decltype(task()) {
  using Result = decltype(task());
  std::packaged_task<Result()> packaged(
      [t = std::move(task)]() mutable { return run_on_fresh_loop(t); });
  std::future<Result> outcome = packaged.get_future();
  std::thread worker(std::move(packaged));
  const bool ready = outcome.wait_for(wait) == std::future_status::ready;
  worker.join();
  if (!ready) throw TimeoutError("the local run did not finish within the wait limit");
  return outcome.get();
}

}  // namespace veltrix_tester::event_loop

#endif  // VELTRIX_TESTER_CORE_EVENT_LOOP_H_

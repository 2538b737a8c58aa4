/*
 * Keeps a per-thread slot holding the current loop and an "installed" mark. `EventLoop::Scope`
 * swaps its loop into the slot for one run and restores the previous contents afterwards.
 * `get_event_loop` creates a loop lazily, but only on the main thread.
 */
#include "veltrix_tester/core/event_loop.h"

#include <sstream>

namespace veltrix_tester::event_loop {
namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id g_main_thread = std::this_thread::get_id();

// `installed` separates a slot that was never set from one explicitly set to nullptr, so the main
// thread does not get a new loop after set_event_loop(nullptr).
struct ThreadSlot {
  std::shared_ptr<EventLoop> loop;
  bool installed = false;
};

ThreadSlot& slot() {
  thread_local ThreadSlot s;
  return s;
}

}  // namespace

void EventLoop::close() {
  if (running_) throw RuntimeError("Cannot close a running event loop");
  closed_ = true;
}

// Rejects runs on closed or running loops before touching the slot, so a refused run leaves the
// thread's current loop unchanged.
EventLoop::Scope::Scope(EventLoop& loop) : loop_(loop) {
  if (loop.closed_) throw RuntimeError("Event loop is closed");
  if (loop.running_) throw RuntimeError("This event loop is already running");
  ThreadSlot& s = slot();
  // The previous loop and mark are saved even when unchanged, because the destructor always writes
  // them back.
  previous_ = s.loop;
  previous_installed_ = s.installed;
  // The running loop is the thread's current one for the duration of the run.
  if (s.loop.get() != &loop) {
    s.loop = loop.weak_from_this().lock();
    s.installed = true;
  }
  loop.running_ = true;
}

EventLoop::Scope::~Scope() {
  // Runs when the task returns or throws, so the loop is never left marked as running.
  loop_.running_ = false;
  ThreadSlot& s = slot();
  s.loop = previous_;
  s.installed = previous_installed_;
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

std::shared_ptr<EventLoop> get_event_loop() {
  ThreadSlot& s = slot();
  if (s.loop) return s.loop;
  // The main thread gets a loop on first request only if nothing was ever installed.
  if (is_main_thread() && !s.installed) {
    s.loop = new_event_loop();
    s.installed = true;
    return s.loop;
  }
  std::ostringstream id;
  id << std::this_thread::get_id();
  throw RuntimeError("There is no current event loop in thread " + id.str() + ".");
}

void set_event_loop(std::shared_ptr<EventLoop> loop) {
  ThreadSlot& s = slot();
  s.loop = std::move(loop);
  s.installed = true;
}

std::shared_ptr<EventLoop> new_event_loop() { return std::make_shared<EventLoop>(); }

}  // namespace veltrix_tester::event_loop

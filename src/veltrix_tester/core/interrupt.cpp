#include "veltrix_tester/core/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::interrupt {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The byte that tells the watcher to end.
constexpr unsigned char kQuit = 0;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");
// The pipe end the signal handler writes to (-1 while no Handler lives).
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_requested{0};
// The dispositions in force before the Handler, restored by its destructor.
struct sigaction g_previous[std::size(kSignals)];

// The files to remove on an immediate exit. The watcher holds the lock from the removal to the
// exit, so no registration can slip in between.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::multiset<std::string>& registry() {
  static std::multiset<std::string> paths;
  return paths;
}

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

[[noreturn]] void setup_failure(const char* what, int error_number) {
  throw RuntimeError(std::string("Cannot set up the interrupt handler: ") + what + ": " +
                     std::strerror(error_number));
}

}  // namespace

Handler::Handler(std::function<void(int)> on_first) : on_first_(std::move(on_first)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) setup_failure("pipe", errno);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // A full pipe must never block the handler; one pending byte per signal is plenty.
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  g_requested.store(0);
  try {
    watcher_ = std::thread(&Handler::watch, this);
  } catch (const std::system_error& error) {
    ::close(read_fd_);
    ::close(write_fd_);
    setup_failure("thread", error.code().value());
  }
  g_write_fd.store(write_fd_);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      const int error_number = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      stop_watcher();
      setup_failure("sigaction", error_number);
    }
  }
}

Handler::~Handler() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  stop_watcher();
}

void Handler::stop_watcher() {
  g_write_fd.store(-1);
  const unsigned char quit = kQuit;
  while (::write(write_fd_, &quit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

void Handler::watch() {
  bool stopping = false;
  for (;;) {
    unsigned char byte = kQuit;
    const ssize_t got = ::read(read_fd_, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kQuit) return;
    const int signal_number = byte;
    if (!stopping) {
      stopping = true;
      g_requested.store(signal_number);
      if (on_first_) on_first_(signal_number);
      continue;
    }
    // The second signal: remove what is half written and leave at once. The lock stays held.
    registry_mutex().lock();
    for (const std::string& path : registry()) ::unlink(path.c_str());
    ::_exit(128 + signal_number);
  }
}

int requested() noexcept { return g_requested.load(); }

void throw_if_requested() {
  const int signal_number = requested();
  if (signal_number != 0) throw StopRequested(signal_number);
}

ScopedRemoval::ScopedRemoval(std::filesystem::path path, const std::function<void()>& create)
    : path_(std::move(path)) {
  const std::lock_guard<std::mutex> lock(registry_mutex());
  if (create) create();
  registry().insert(path_.string());
  registered_ = true;
}

ScopedRemoval::~ScopedRemoval() { release(); }

void ScopedRemoval::release() {
  if (!registered_) return;
  registered_ = false;
  const std::lock_guard<std::mutex> lock(registry_mutex());
  const auto found = registry().find(path_.string());
  if (found != registry().end()) registry().erase(found);
}

}  // namespace veltrix_tester::interrupt

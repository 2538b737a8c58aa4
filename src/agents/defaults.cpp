/*
 * Keeps the process-wide defaults in one lazily built static object guarded by a single mutex.
 * Each setter changes its fields under that mutex, and each getter copies the whole set, so a
 * caller never sees half of an update. `ScopedDefaults` takes a snapshot when it is built and puts
 * it back when it is destroyed.
 */
#include "agents/defaults.h"

#include <mutex>
#include <utility>

namespace agents {
namespace {

struct State {
  std::mutex mutex;
  Defaults defaults;
};

State& state() {
  // A function-local static is built on first use, and that construction is thread-safe.
  static State instance;
  return instance;
}

}  // namespace

void set_default_openai_client(std::shared_ptr<ChatCompletionsClient> client,
                               bool use_for_tracing) {
  State& s = state();
  // `previous` is declared before the lock, so it is destroyed after the lock is released. The old
  // client therefore drops its last reference outside the mutex.
  std::shared_ptr<ChatCompletionsClient> previous;
  std::lock_guard<std::mutex> lock(s.mutex);
  previous = std::exchange(s.defaults.client, std::move(client));
  s.defaults.client_used_for_tracing = use_for_tracing;
}

void set_default_openai_api(const std::string& api) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaults.api = api;
}

void set_tracing_disabled(bool disabled) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaults.tracing_disabled = disabled;
}

// Returns a copy taken under the lock, so its fields belong to one consistent state.
Defaults current_defaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.defaults;
}

std::shared_ptr<ChatCompletionsClient> default_openai_client() { return current_defaults().client; }

std::string default_openai_api() { return current_defaults().api; }

bool tracing_disabled() { return current_defaults().tracing_disabled; }

ScopedDefaults::ScopedDefaults() : saved_(current_defaults()) {}

ScopedDefaults::~ScopedDefaults() {
  State& s = state();
  // As in the setter, the replaced defaults are destroyed after the lock has been released.
  Defaults previous;
  std::lock_guard<std::mutex> lock(s.mutex);
  previous = std::exchange(s.defaults, std::move(saved_));
}

}  // namespace agents

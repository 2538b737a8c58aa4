/*
 * Caches one client in a function-local static behind a mutex, filled lazily from the runtime's
 * default client.
 */
#include "halvorn/openai_client.h"

#include <mutex>
#include <utility>

#include "agents/defaults.h"

namespace halvorn {
namespace {

struct Cache {
  std::mutex mutex;
  std::shared_ptr<agents::ChatCompletionsClient> client;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::shared_ptr<agents::ChatCompletionsClient> get_openai_client() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A null default leaves the cache empty, so the next call asks the runtime again.
  if (!c.client) c.client = agents::default_openai_client();
  return c.client;
}

void clear_client_cache() {
  Cache& c = cache();
  // Declared before the lock, so the old client is released only after the mutex is unlocked.
  std::shared_ptr<agents::ChatCompletionsClient> dropped;
  std::lock_guard<std::mutex> lock(c.mutex);
  dropped = std::move(c.client);
}

}  // namespace halvorn

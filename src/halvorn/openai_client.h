// The framework's cache of model clients. Agents built by the framework take their model client
// from `get_openai_client`, which keeps the agent runtime's default client as it was at the first
// call; `clear_client_cache` forgets it, so that agents built afterwards use the default client
// in force then (a network reload after the model provider changed).
// Thread-safe: the cache is guarded by a mutex.
#ifndef VELTRIX_HALVORN_OPENAI_CLIENT_H_
#define VELTRIX_HALVORN_OPENAI_CLIENT_H_

#include <memory>

#include "agents/chat_client.h"

namespace halvorn {

// The cached client; on first use (and after a clear) the runtime's current default client,
// nullptr when there is none (nothing is cached then).
std::shared_ptr<agents::ChatCompletionsClient> get_openai_client();

// Forgets the cached client.
void clear_client_cache();

}  // namespace halvorn

#endif  // VELTRIX_HALVORN_OPENAI_CLIENT_H_

// The process-wide defaults of agent runs: the model client, the model API and the tracing
// switch. A run without a run configuration of its own sends its model requests through the
// default client, and only when the default API is "chat_completions" (the only API this
// runtime speaks). Nothing is ever exported as a trace; the switch and the client's tracing use
// are recorded for callers that read them.
//
// Initially: no client, client used for tracing, API "responses", tracing enabled.
//
// Thread safety: every function may be called from any thread; one mutex guards the settings,
// and readers get a consistent copy. A run reads the defaults once, when it starts.
#ifndef VELTRIX_AGENTS_DEFAULTS_H_
#define VELTRIX_AGENTS_DEFAULTS_H_

#include <memory>
#include <string>

#include "agents/chat_client.h"

namespace agents {

inline constexpr const char* kChatCompletionsApi = "chat_completions";
inline constexpr const char* kResponsesApi = "responses";

// Makes `client` the default model client (nullptr: none). `use_for_tracing` records whether
// the client may also be used to export traces.
void set_default_openai_client(std::shared_ptr<ChatCompletionsClient> client,
                               bool use_for_tracing = true);
// Sets the default model API: "chat_completions" or "responses" (other names are kept as given
// and, like "responses", make runs without a run configuration fail).
void set_default_openai_api(const std::string& api);
// Switches tracing off (true) or on (false) for the whole process.
void set_tracing_disabled(bool disabled);

// A copy of the defaults.
struct Defaults {
  std::shared_ptr<ChatCompletionsClient> client;
  bool client_used_for_tracing = true;
  std::string api = kResponsesApi;
  bool tracing_disabled = false;
};
Defaults current_defaults();

std::shared_ptr<ChatCompletionsClient> default_openai_client();
std::string default_openai_api();
bool tracing_disabled();

// Puts the defaults back as they were at construction when it is destroyed (for tests and other
// scoped changes).
class ScopedDefaults {
 public:
  ScopedDefaults();
  ~ScopedDefaults();
  ScopedDefaults(const ScopedDefaults&) = delete;
  ScopedDefaults& operator=(const ScopedDefaults&) = delete;

 private:
  Defaults saved_;
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_DEFAULTS_H_

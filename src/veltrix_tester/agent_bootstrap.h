// The local agent bootstrap: turns a client name into the starting agent and context of its
// agent network, and points the agents runtime at the model provider before the network loads.
//
// A client's network loader is found through an installed entry point of group
// "veltrix_tester.networks", else through the manifest "veltrix_tester.networks.toml" at the
// services root. Every load first configures the runtime for Azure OpenAI from the environment;
// a benchmark iteration configures another provider and model first.
//
// Threads: these functions change process-wide state (the services root, the module search path
// and table, the runtime's default client and API, environment variables). The orchestrator
// calls them from its one thread, between runs.
#ifndef VELTRIX_TESTER_AGENT_BOOTSTRAP_H_
#define VELTRIX_TESTER_AGENT_BOOTSTRAP_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/agent.h"
#include "veltrix_tester/core/modules_entry_points.h"
#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::agent_bootstrap {

inline constexpr std::string_view _NETWORK_PLUGIN_GROUP = "veltrix_tester.networks";
inline constexpr std::string_view _NETWORKS_MANIFEST = "veltrix_tester.networks.toml";

// The pair a network loader returns: the agent local turns start from, and the run context
// (may be null).
using StartingAgent = std::pair<std::shared_ptr<agents::Agent>, agents::Context>;

// Records `path` as the services root (read by later manifest lookups) and, when that folder
// exists and is not yet on the module search path, puts it at the front of the search path.
// The root is kept in its lexical normal form (lexical_path::normal; the empty path is "."), so
// "mroot", "mroot/" and "./mroot" name one root and make one search path entry.
void configure_veltrix_services_root(const std::filesystem::path& path);

// The recorded services root, if any.
std::optional<std::filesystem::path> veltrix_services_root();

// Resolves the client's loader (entry point first, then manifest), optionally purges the
// loader's root package from the module table for a fresh reload, configures the runtime for
// Azure OpenAI, calls the loader and returns its two items. Throws ValueError for an unknown
// client or a manifest entry whose module lacks the callable, RuntimeError when Azure OpenAI is
// not configured, and whatever loading or calling the loader raises.
StartingAgent get_starting_agent(const std::string& client, bool force_reload = false);

// Points the runtime at one provider ("azure", "openai" or "custom") and model for a benchmark
// run. Throws RuntimeError / ValueError as the provider rules say; nothing is undone on error.
// Inside a BenchmarkProviderScope, a set-up that succeeds is recorded there (and a failed one
// leaves no set-up recorded), so that the network loads that follow keep it.
void configure_provider_for_benchmark(const std::string& model,
                                      const std::string& provider = "azure",
                                      const std::optional<std::string>& base_url = std::nullopt,
                                      const std::optional<std::string>& api_key = std::nullopt);

// The span of a local benchmark: the orchestrator opens one around its loop over the models.
//
// A benchmark iteration sets its provider up and then reloads the client's network, and every
// network load begins with the Azure OpenAI set-up of `_configure_openai`, which would replace
// the benchmark's client and model. While a scope is open and the last
// `configure_provider_for_benchmark` succeeded, that Azure set-up keeps the benchmark's default
// client, default API and OPENAI_DEFAULT_MODEL, asks for no Azure OpenAI settings, and writes
// the benchmark's provider into OPENAI_PROVIDER, so that the reloaded agents run on the model
// their results are labelled with. Closing the scope (normally or during an error) forgets the
// set-up: the next network load gets the environment's Azure set-up again. The runtime defaults
// themselves are not restored on closing.
//
// Process-wide, one at a time (a scope opened inside another puts the outer state back when it
// closes); guarded by a mutex, but meant for the orchestrator's thread.
class BenchmarkProviderScope {
 public:
  BenchmarkProviderScope();
  ~BenchmarkProviderScope();
  BenchmarkProviderScope(const BenchmarkProviderScope&) = delete;
  BenchmarkProviderScope& operator=(const BenchmarkProviderScope&) = delete;

 private:
  bool was_open_;
  std::optional<std::string> saved_provider_;
};

// Whether a BenchmarkProviderScope is open, and the provider of the set-up it keeps (nullopt
// when none has succeeded since the last attempt).
bool benchmark_provider_scope_open();
std::optional<std::string> benchmark_provider_kept();

// ---------------------------------------------------------------------------------------------
// Private to the bootstrap; declared here for its tests.

// The API version of the Azure OpenAI client when the environment names none.
inline constexpr std::string_view DEFAULT_AZURE_API_VERSION = "2024-02-15-preview";
// The callable of a loader spec without one.
inline constexpr std::string_view DEFAULT_LOADER_CALLABLE = "load_network";

// The first installed entry point of group _NETWORK_PLUGIN_GROUP whose name equals `client`
// exactly (not loaded), or nullopt. The registry's errors propagate.
std::optional<modules::EntryPoint> _resolve_network_plugin(const std::string& client);

// The client's loader spec in the `networks` table of the manifest at the services root, or
// nullopt: no services root, no manifest there, a manifest that cannot be read or is not valid
// TOML (one WARNING "Failed to read %s: %s"), no such key, or an empty or false value (empty
// text, false, zero, an empty table or array). A non-empty text is returned unchanged. Throws
// TypeError for any other non-empty value, AttributeError when a non-empty top-level `networks`
// is not a table.
std::optional<std::string> _manifest_network_spec(const std::string& client);

// Loads the module of a loader spec "dotted.module[:callable]" (split at the first ":"; an empty
// callable part means "load_network"; a module already loaded is reused) and returns its member
// named by the callable part (none when the module has no such member) together with the module
// part. ValueError for an empty module part; the module's load errors propagate.
std::pair<modules::Value, std::string> _load_from_spec(const std::string& spec);

// Points the agents runtime at Azure OpenAI from the environment: key AZURE_OPENAI_KEY, else
// AZURE_OPENAI_API_KEY; endpoint AZURE_OPENAI_ENDPOINT (blanks at both ends and every trailing
// "/" removed); API version AZURE_OPENAI_API_VERSION, else AZURE_API_VERSION, else
// DEFAULT_AZURE_API_VERSION; deployment AZURE_OPENAI_DEPLOYMENT, else AZURE_DEPLOYMENT_NAME, else
// DEFAULT_MODEL (empty values count as unset). In order: OPENAI_PROVIDER := "azure", tracing off,
// a new AsyncAzureOpenAI client, INFO "Configured Azure OpenAI client for local testing", the
// client becomes the default client, the default API "chat_completions", and
// OPENAI_DEFAULT_MODEL := the deployment when there is one. RuntimeError before anything is
// written when the key or the endpoint is missing. When the runtime or the client library cannot
// be loaded (LoadError), logs ERROR "Cannot configure OpenAI client: %s" and rethrows.
// Inside a BenchmarkProviderScope that keeps a set-up, only the loading happens and
// OPENAI_PROVIDER := the benchmark's provider; nothing else is read, written or logged.
void _configure_openai();

// Forgets the recorded services root (for tests).
void _reset_veltrix_services_root();

}  // namespace veltrix_tester::agent_bootstrap

#endif  // VELTRIX_TESTER_AGENT_BOOTSTRAP_H_

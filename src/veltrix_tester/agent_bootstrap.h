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
#include <utility>

#include "agents/agent.h"

namespace veltrix_tester::agent_bootstrap {

inline constexpr std::string_view _NETWORK_PLUGIN_GROUP = "veltrix_tester.networks";
inline constexpr std::string_view _NETWORKS_MANIFEST = "veltrix_tester.networks.toml";

// The pair a network loader returns: the agent local turns start from, and the run context
// (may be null).
using StartingAgent = std::pair<std::shared_ptr<agents::Agent>, agents::Context>;

// Records `path` as the services root (read by later manifest lookups) and, when that folder
// exists and is not yet on the module search path, puts it at the front of the search path.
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
void configure_provider_for_benchmark(const std::string& model,
                                      const std::string& provider = "azure",
                                      const std::optional<std::string>& base_url = std::nullopt,
                                      const std::optional<std::string>& api_key = std::nullopt);

}  // namespace veltrix_tester::agent_bootstrap

#endif  // VELTRIX_TESTER_AGENT_BOOTSTRAP_H_

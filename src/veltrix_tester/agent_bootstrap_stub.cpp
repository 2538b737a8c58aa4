// TEMPORARY stand-in for the local agent bootstrap, so that this branch links before the real
// implementation (agent_bootstrap.cpp) is merged. Delete this file when that lands.
//
// It records the services root like the real one, knows no client (every lookup is an unknown
// client) and configures no provider.
#include <mutex>

#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::agent_bootstrap {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_services_root;

}  // namespace

void configure_veltrix_services_root(const std::filesystem::path& path) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_services_root = path;
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) modules::add_search_folder_front(path.string());
}

std::optional<std::filesystem::path> veltrix_services_root() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_services_root;
}

StartingAgent get_starting_agent(const std::string& client, bool /*force_reload*/) {
  throw ValueError("Unknown client: " + text::quoted_literal(client) + ". Register a " +
                   text::quoted_literal(_NETWORK_PLUGIN_GROUP) +
                   " entry point, or declare it in a " + text::quoted_literal(_NETWORKS_MANIFEST) +
                   " manifest at --veltrix-services-root.");
}

void configure_provider_for_benchmark(const std::string& /*model*/, const std::string& /*provider*/,
                                      const std::optional<std::string>& /*base_url*/,
                                      const std::optional<std::string>& /*api_key*/) {
  throw NotImplementedError("the local agent bootstrap is not built into this program yet");
}

}  // namespace veltrix_tester::agent_bootstrap

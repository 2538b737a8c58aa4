/*
 * Prepares an isolated environment for agent bootstrap tests. The constructor gives each provider
 * variable no value, points the entry-points variable at the registry folder and resets the
 * services root; the destructor resets that root again.
 */
#include "support/bootstrap_env.h"

#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/core/modules_entry_points.h"

namespace veltrix_tester::testing {

BootstrapEnv::BootstrapEnv() {
  for (const char* name : kProviderVariables) variables_.with(name, std::nullopt);
  variables_.with(modules::kEntryPointsVariable, registry_.path().string());
  agent_bootstrap::_reset_veltrix_services_root();
}

BootstrapEnv::~BootstrapEnv() { agent_bootstrap::_reset_veltrix_services_root(); }

void BootstrapEnv::set(const std::string& name, const std::optional<std::string>& value) {
  variables_.with(name, value);
}

void BootstrapEnv::write_registry(std::string_view entries, const std::string& file) const {
  // Every registry file starts with the veltrix_tester.networks line before the given entries.
  registry_.write(file, "[\"veltrix_tester.networks\"]\n" + std::string(entries));
}

std::filesystem::path BootstrapEnv::write_manifest(std::string_view content) const {
  services_.write("veltrix_tester.networks.toml", content);
  return services_.path();
}

}  // namespace veltrix_tester::testing

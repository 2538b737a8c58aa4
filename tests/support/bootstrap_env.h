// Isolates one test from the process-wide state that the local agent bootstrap reads and
// changes, and puts it all back at the end:
//   - the model-provider variables (AZURE_OPENAI_*, AZURE_API_VERSION, AZURE_DEPLOYMENT_NAME,
//     DEFAULT_MODEL, OPENAI_PROVIDER, OPENAI_DEFAULT_MODEL, OPENAI_API_KEY) start unset;
//   - the entry-point registry is one empty temporary folder (VELTRIX_TESTER_ENTRY_POINTS);
//   - the module search path is the test plug-in folder, and modules loaded meanwhile leave the
//     table again (ScopedModules);
//   - the agents runtime's defaults are restored;
//   - the bootstrap's services root starts and ends unset.
// Not thread-safe: one per test, on the test's thread.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_BOOTSTRAP_ENV_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_BOOTSTRAP_ENV_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/defaults.h"
#include "support/plugins.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/env.h"

namespace veltrix_tester::testing {

// The variables that the bootstrap reads or writes.
inline constexpr const char* kProviderVariables[] = {
    "AZURE_OPENAI_KEY",         "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT",
    "AZURE_OPENAI_API_VERSION", "AZURE_API_VERSION",    "AZURE_OPENAI_DEPLOYMENT",
    "AZURE_DEPLOYMENT_NAME",    "DEFAULT_MODEL",        "OPENAI_PROVIDER",
    "OPENAI_DEFAULT_MODEL",     "OPENAI_API_KEY"};

class BootstrapEnv {
 public:
  BootstrapEnv();
  ~BootstrapEnv();
  BootstrapEnv(const BootstrapEnv&) = delete;
  BootstrapEnv& operator=(const BootstrapEnv&) = delete;

  // Sets (or, with nullopt, removes) a variable until the end of the scope.
  void set(const std::string& name, const std::optional<std::string>& value);

  // Writes a registry file declaring entries of the group "veltrix_tester.networks";
  // `entries` is TOML text of key = "value" lines.
  void write_registry(std::string_view entries, const std::string& file = "networks.toml") const;
  const std::filesystem::path& registry_folder() const { return registry_.path(); }

  // Writes the networks manifest into a temporary services folder and returns that folder
  // (not yet configured as the services root).
  std::filesystem::path write_manifest(std::string_view content) const;
  const std::filesystem::path& services_folder() const { return services_.path(); }

 private:
  TempDir registry_;
  TempDir services_;
  env::ScopedOverride variables_;
  ScopedModules modules_;
  agents::ScopedDefaults defaults_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_BOOTSTRAP_ENV_H_

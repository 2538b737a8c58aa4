// TOML registry files and the services manifest: the same bytes read as the manifest of the
// services root (the client's network spec) and as an entry-point registry file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "veltrix_tester/agent_bootstrap.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/modules_entry_points.h"

namespace vt = veltrix_tester;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto services = vt::fuzz::scratch_folder() / "services";
  const auto registry = vt::fuzz::scratch_folder() / "entry_points";
  std::filesystem::create_directories(services);
  std::filesystem::create_directories(registry);
  vt::agent_bootstrap::configure_veltrix_services_root(services);
  vt::env::set(vt::modules::kEntryPointsVariable, registry.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vt::fuzz::QuietLogs quiet;
  const std::string_view text = vt::fuzz::as_text(data, size);
  vt::fuzz::write_scratch_file(
      std::filesystem::path("services") / vt::agent_bootstrap::_NETWORKS_MANIFEST, text);
  try {
    (void)vt::agent_bootstrap::_manifest_network_spec("acme");
  } catch (const vt::Error&) {
    // A networks entry of the wrong kind is refused with an error, as documented.
  }
  vt::fuzz::write_scratch_file("entry_points/registry.toml", text);
  try {
    for (const vt::modules::EntryPoint& entry :
         vt::modules::entry_points("veltrix_tester.networks")) {
      (void)entry.module();
      (void)entry.attribute();
    }
  } catch (const vt::Error&) {
    // Invalid TOML or a value of the wrong kind is refused with an error, as documented.
  }
  return 0;
}

// The networks manifest and loader specs: how consumer code on disk declares its agent-network
// loaders, shared by the local agent bootstrap and the sandbox.
//
// The manifest is the TOML file "veltrix_tester.networks.toml" directly inside a services root.
// Each of its top-level tables (`networks` for local mode, `sandbox_networks` for the sandbox)
// maps a client name to a loader spec "dotted.module[:callable]"; other keys are ignored. The
// file is only read, afresh at every lookup.
//
// Threads: the functions keep no state and may be called from any thread.
#ifndef VELTRIX_TESTER_CORE_NETWORKS_MANIFEST_H_
#define VELTRIX_TESTER_CORE_NETWORKS_MANIFEST_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::networks_manifest {

// The manifest's file name, inside the services root.
inline constexpr std::string_view kFileName = "veltrix_tester.networks.toml";
// The callable of a loader spec that names none.
inline constexpr std::string_view kDefaultLoaderCallable = "load_network";

// A loader spec split at its first ":": the dotted module name before it (the whole spec
// without one) and the callable after it, which may itself hold ":"; an empty callable part
// becomes kDefaultLoaderCallable. Nothing is trimmed.
struct LoaderSpec {
  std::string module;
  std::string callable;
};
LoaderSpec split_loader_spec(std::string_view spec);

// The client's loader spec in the top-level table `table` of the manifest file `manifest`.
//   - nothing at `manifest`: nullopt, silently;
//   - the file cannot be opened or read, or is not valid TOML: one WARNING on `logger`,
//     "Failed to read %s: %s" with the path and the error's message, and nullopt;
//   - `table` absent or false (empty text, zero, false, an empty array or table): nullopt;
//     any other value that is not a table: AttributeError;
//   - the client absent (keys compared exactly) or its value false: nullopt; a non-empty text
//     is returned unchanged; any other value: TypeError.
std::optional<std::string> lookup(const std::filesystem::path& manifest, std::string_view table,
                                  const std::string& client, const logging::Logger& logger);

}  // namespace veltrix_tester::networks_manifest

#endif  // VELTRIX_TESTER_CORE_NETWORKS_MANIFEST_H_

// Sandbox network resolution: turns a client name into a freshly built agent network for a
// sandbox run.
//
// A consumer declares a zero-argument network loader by a loader spec "dotted.module[:callable]"
// (the callable defaults to `load_network`), in one of two places, searched in this order:
//   1. an installed entry point named after the client in the group
//      "veltrix_tester.sandbox_networks", whose value text is the loader spec (the entry is
//      never loaded as an object);
//   2. the table `sandbox_networks` of the manifest "veltrix_tester.networks.toml" in the
//      services root folder.
// Every call drops the loader's root package (and its sub-modules) from the table of loaded
// modules before loading it again, so that each call builds a new network and any state the
// consumer's modules keep starts over. The model back-end is not touched (llm_backend.h).
//
// Logger `veltrix_tester.sandbox.network_locator`: INFO "Loaded sandbox network for client %r
// via %s" before each loader runs; WARNING "Failed to read %s: %s" for a manifest that cannot be
// read or parsed.
//
// Threads: no lock of its own. It changes the process-wide module search path and table of
// loaded modules; call it from the run driver's thread while no other thread uses the
// consumer's modules.
#ifndef VELTRIX_TESTER_SANDBOX_NETWORK_LOCATOR_H_
#define VELTRIX_TESTER_SANDBOX_NETWORK_LOCATOR_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix_tester/core/modules_value.h"
#include "veltrix_tester/core/networks_manifest.h"

namespace veltrix_tester::sandbox::network_locator {

inline constexpr std::string_view _SANDBOX_ENTRY_POINT_GROUP = "veltrix_tester.sandbox_networks";
inline constexpr std::string_view _NETWORKS_MANIFEST = networks_manifest::kFileName;
inline constexpr std::string_view _MANIFEST_TABLE = "sandbox_networks";

// The logger's name.
inline constexpr std::string_view kLoggerName = "veltrix_tester.sandbox.network_locator";

// Builds the client's sandbox network and returns what its loader returned, unchecked (an
// `halvorn::AgentNetwork` handle for a well-behaved loader: `.as_object<halvorn::AgentNetwork>()`).
// In order:
//   1. When `services_root` is given, its text, normalised lexically (repeated and trailing
//      separators and "." components dropped; not made absolute, ".." kept), is put at the front
//      of the module search path unless it is already an entry. Its existence is not checked;
//      the entry stays.
//   2. The loader spec: the client's entry point (`_entrypoint_spec`), else, when that gives
//      none or empty text, its manifest entry (`_manifest_spec`); the manifest is read only then.
//   3. No spec: ValueError "No sandbox network registered for client 'acme'. Add a
//      'veltrix_tester.sandbox_networks' entry point, or a [sandbox_networks] entry in
//      veltrix_tester.networks.toml at --veltrix-services-root."
//   4. Purges the spec's root package (the module part up to its first ".") and every module
//      below it from the table of loaded modules (a module `acme_tools` survives a root `acme`),
//      then loads the module part afresh (LoadError passes through).
//   5. A callable member that is absent or none: ValueError "'<spec>' does not expose the loader
//      callable '<callable>'." (both in quoted literal form).
//   6. Logs the INFO line, calls the loader with no arguments and returns its result; a member
//      that cannot be called fails with TypeError, and the loader's own errors pass through.
// Errors of the entry-point registry and of the manifest (TypeError for a non-text entry,
// AttributeError for a `sandbox_networks` value that is not a table) pass through.
modules::Value resolve_sandbox_network(
    const std::string& client,
    const std::optional<std::filesystem::path>& services_root = std::nullopt);

// The value text of the first entry of group _SANDBOX_ENTRY_POINT_GROUP named exactly `client`,
// in registry order, or nullopt.
std::optional<std::string> _entrypoint_spec(const std::string& client);

// The client's loader spec in the _MANIFEST_TABLE table of the manifest in `services_root`, or
// nullopt: no root, no manifest there, an unreadable or invalid manifest (WARNING), no entry, or
// an empty or false entry. TypeError and AttributeError as for resolve_sandbox_network.
std::optional<std::string> _manifest_spec(
    const std::string& client, const std::optional<std::filesystem::path>& services_root);

// The lexical normal form of a folder text used for the search path: repeated separators, a
// trailing separator and "." components dropped, nothing else changed ("" and "./" give ".");
// the same form as the local services root (lexical_path::normal).
std::string _normalised_root(const std::filesystem::path& services_root);

}  // namespace veltrix_tester::sandbox::network_locator

#endif  // VELTRIX_TESTER_SANDBOX_NETWORK_LOCATOR_H_

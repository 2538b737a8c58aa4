/*
 * Resolves a client name to a sandbox network by finding a loader spec and running it.
 * `resolve_sandbox_network` puts the normalised services root on the module search path. It then
 * asks `_entrypoint_spec`, and only when that gives nothing usable, `_manifest_spec`. The spec is
 * split into module and callable, the module's root package is purged and reloaded, and the named
 * callable is invoked. The anonymous helpers share one lazily fetched logger and build the error
 * text for an unregistered client.
 */
#include "veltrix_tester/sandbox/network_locator.h"

#include <utility>
#include <vector>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/lexical_path.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/modules_entry_points.h"
#include "veltrix_tester/core/networks_manifest.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::sandbox::network_locator {
namespace {

namespace fs = std::filesystem;

const logging::Logger& logger() {
  // Fetched on first use and kept as a reference, so every later call reuses the same logger.
  static const logging::Logger& instance = logging::get_logger(kLoggerName);
  return instance;
}

std::string quote(std::string_view value) { return text::quoted_literal(value); }

std::string unregistered_client(const std::string& client) {
  return "No sandbox network registered for client " + quote(client) + ". Add a " +
         quote(_SANDBOX_ENTRY_POINT_GROUP) + " entry point, or a [" + std::string(_MANIFEST_TABLE) +
         "] entry in " + std::string(_NETWORKS_MANIFEST) + " at --veltrix-services-root.";
}

}  // namespace

std::string _normalised_root(const std::filesystem::path& services_root) {
  return lexical_path::normal(services_root).string();
}

std::optional<std::string> _entrypoint_spec(const std::string& client) {
  for (modules::EntryPoint& entry : modules::entry_points(_SANDBOX_ENTRY_POINT_GROUP)) {
    // The first match in registry order wins; later entries with the same name are never seen.
    if (entry.name == client) return std::move(entry.value);
  }
  return std::nullopt;
}

std::optional<std::string> _manifest_spec(
    const std::string& client, const std::optional<std::filesystem::path>& services_root) {
  if (!services_root) return std::nullopt;
  // Uses the same normal form as the search-path entry, so both name one folder text.
  const fs::path manifest = fs::path(_normalised_root(*services_root)) / _NETWORKS_MANIFEST;
  return networks_manifest::lookup(manifest, _MANIFEST_TABLE, client, logger());
}

modules::Value resolve_sandbox_network(const std::string& client,
                                       const std::optional<std::filesystem::path>& services_root) {
  // Done before either lookup so the loader's module can be found under the services root; the
  // entry stays afterwards.
  if (services_root) modules::add_search_folder_front(_normalised_root(*services_root));

  std::optional<std::string> spec = _entrypoint_spec(client);
  // An empty entry-point value counts as absent, so an entry with value "" for client acme makes
  // the manifest's acme entry be used.
  if (!spec || spec->empty()) spec = _manifest_spec(client, services_root);
  if (!spec || spec->empty()) throw ValueError(unregistered_client(client));

  const networks_manifest::LoaderSpec parts = networks_manifest::split_loader_spec(*spec);
  // Removing the whole package, not only the loader's module, makes the modules it loads come
  // back fresh as well.
  modules::purge(modules::root_package(parts.module));
  const modules::ModulePtr module = modules::load(parts.module);
  // A missing member yields the none default instead of throwing, so absence and an explicit none
  // both reach the error below.
  const modules::Value loader = module->get(parts.callable, modules::Value());
  if (loader.is_none()) {
    throw ValueError(quote(*spec) + " does not expose the loader callable " +
                     quote(parts.callable) + ".");
  }
  logger().info("Loaded sandbox network for client %r via %s", client, parts.module);
  return loader();
}

}  // namespace veltrix_tester::sandbox::network_locator

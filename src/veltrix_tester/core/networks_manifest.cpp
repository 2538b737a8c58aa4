/*
 * Reads a networks manifest's client-to-loader tables and splits loader specs into module and
 * callable. lookup checks that the file exists, parses it, then descends from the named top-level
 * table to the client's entry. It treats false-like values as absent through the local truthy, and
 * names wrong kinds in its errors through toml_kind. Read and syntax failures only log a warning
 * and give nullopt, while an entry of the wrong kind throws.
 */
#include "veltrix_tester/core/networks_manifest.h"

#include <toml++/toml.h>

#include <system_error>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/toml_file.h"

namespace veltrix_tester::networks_manifest {
namespace {

namespace fs = std::filesystem;

// Whether anything is at `path` (a dangling link or an unreadable parent counts as nothing).
bool something_at(const fs::path& path) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, so an unreadable path is treated
  // as a missing file and lookup returns nullopt without a warning.
  return fs::exists(path, error);
}

// The truth value of a TOML value: empty texts, tables and arrays, false and zero are false;
// everything else (dates and times included) is true.
bool truthy(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return !node.as_table()->empty();
    case toml::node_type::array:
      return !node.as_array()->empty();
    case toml::node_type::string:
      return !node.as_string()->get().empty();
    case toml::node_type::integer:
      return node.as_integer()->get() != 0;
    case toml::node_type::floating_point:
      return node.as_floating_point()->get() != 0.0;
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    default:
      // Dates, times and date-times have no false value, so they count as true.
      return true;
  }
}

std::string_view toml_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "text";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      // Fallback for any node type not listed above.
      return "value";
  }
}

}  // namespace

LoaderSpec split_loader_spec(std::string_view spec) {
  auto [module, callable] = modules::split_reference(spec);
  // An empty callable part is replaced, so both "pkg.mod" and "pkg.mod:" resolve to
  // kDefaultLoaderCallable.
  if (callable.empty()) callable = kDefaultLoaderCallable;
  return {std::move(module), std::move(callable)};
}

std::optional<std::string> lookup(const std::filesystem::path& manifest, std::string_view table,
                                  const std::string& client, const logging::Logger& logger) {
  if (!something_at(manifest)) return std::nullopt;

  toml::table document;
  // Only these two error types are absorbed; any other exception from the reader reaches the
  // caller.
  try {
    document = toml_file::read(manifest);
  } catch (const FileSystemError& error) {
    logger.warning("Failed to read %s: %s", manifest.string(), error.what());
    return std::nullopt;
  } catch (const TomlSyntaxError& error) {
    logger.warning("Failed to read %s: %s", manifest.string(), error.what());
    return std::nullopt;
  }

  const toml::node* entries = document.get(table);
  // Falsiness is checked before the kind, so networks = 0 or networks = "" gives nullopt, while
  // networks = 5 reaches the AttributeError below.
  if (entries == nullptr || !truthy(*entries)) return std::nullopt;
  const toml::table* clients = entries->as_table();
  if (clients == nullptr) {
    throw AttributeError("The " + text::quoted_literal(table) + " entry of " + manifest.string() +
                         " is " + std::string(toml_kind(*entries)) + ", not a table");
  }
  const toml::node* value = clients->get(client);
  // Likewise a client mapped to "" or false gives nullopt, a non-empty text is returned, and a
  // value such as 3 or a non-empty array reaches TypeError.
  if (value == nullptr || !truthy(*value)) return std::nullopt;
  if (const toml::value<std::string>* spec = value->as_string()) return spec->get();
  throw TypeError("The manifest entry for " + text::quoted_literal(client) + " in " +
                  manifest.string() + " must be text, not " + std::string(toml_kind(*value)));
}

}  // namespace veltrix_tester::networks_manifest

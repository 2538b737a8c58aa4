/*
 * Reads every `*.toml` file in the registry folders and returns the entries of one group.
 * `entry_points` walks `entry_point_folders` in order and lists each folder's files with
 * `registry_files`. It then parses each file, lets `collect` flatten nested tables into dotted
 * group names, and orders that file's entries by source position. Nothing is cached: each call
 * rereads the files, and `EntryPoint::load` resolves a reference through `modules::load`.
 */
#include "veltrix_tester/core/modules_entry_points.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <tuple>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/toml_file.h"

#ifndef VELTRIX_TESTER_ENTRY_POINTS_DIR
// The default installed registry folder, used when the build does not define one.
#define VELTRIX_TESTER_ENTRY_POINTS_DIR "/usr/local/share/veltrix_tester/entry_points"
#endif

namespace veltrix_tester::modules {
namespace {

namespace fs = std::filesystem;

struct Found {
  std::uint32_t line;
  std::uint32_t column;
  EntryPoint entry;
};

// Collects the text values of `table` and of its sub-tables, each under its dotted group path.
void collect(const toml::table& table, const std::string& group, const fs::path& file,
             std::vector<Found>& out) {
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    // Nested tables extend the group path: key x under [a.b] becomes entry x of group "a.b".
    if (const toml::table* sub = node.as_table()) {
      collect(*sub, group.empty() ? name : group + "." + name, file, out);
      continue;
    }
    if (!node.is_string()) {
      throw ValueError(file.string() + ": entry " + text::quoted_literal(name) +
                       (group.empty() ? "" : " of group " + text::quoted_literal(group)) +
                       " must be text (an object reference) or a table");
    }
    // A top-level text value belongs to no group and is rejected.
    if (group.empty()) {
      throw ValueError(file.string() + ": entry " + text::quoted_literal(name) +
                       " stands outside any group table");
    }
    // The key's position lets entry_points restore the written order after collection.
    const toml::source_position where = key.source().begin;
    out.push_back(
        Found{where.line, where.column, EntryPoint{group, name, *node.value<std::string>(), file}});
  }
}

// The registry files of one folder, in name order; none when the folder cannot be listed.
std::vector<fs::path> registry_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A missing or unlistable folder contributes no files instead of failing the whole lookup.
  if (error) return files;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_error;
    if (entry.path().extension() == ".toml" && entry.is_regular_file(type_error)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

}  // namespace

std::string EntryPoint::module() const { return split_reference(value).first; }

std::string EntryPoint::attribute() const { return split_reference(value).second; }

Value EntryPoint::load() const {
  const auto [module_name, attribute_name] = split_reference(value);
  ModulePtr module = modules::load(module_name);
  if (attribute_name.empty()) return Value::object(module);
  // Checked first so that a missing member gives a LoadError naming the entry, rather than the
  // module's AttributeError.
  if (!module->has(attribute_name)) {
    throw LoadError("Entry point " + text::quoted_literal(name) + " = " +
                    text::quoted_literal(value) + " cannot be loaded: module " +
                    text::quoted_literal(module_name) + " has no member " +
                    text::quoted_literal(attribute_name));
  }
  return module->get(attribute_name);
}

fs::path installed_entry_points_folder() { return fs::path(VELTRIX_TESTER_ENTRY_POINTS_DIR); }

std::vector<fs::path> entry_point_folders() {
  std::vector<fs::path> folders;
  const std::string listed = env::get_or_empty(kEntryPointsVariable);
  std::size_t start = 0;
  while (start <= listed.size()) {
    std::size_t end = listed.find(':', start);
    if (end == std::string::npos) end = listed.size();
    // Empty items are skipped as in the module search path; the installed folder is always
    // appended last.
    if (end > start) folders.emplace_back(listed.substr(start, end - start));
    start = end + 1;
  }
  folders.push_back(installed_entry_points_folder());
  return folders;
}

std::vector<EntryPoint> entry_points(std::string_view group) {
  std::vector<EntryPoint> entries;
  for (const fs::path& folder : entry_point_folders()) {
    for (const fs::path& file : registry_files(folder)) {
      std::vector<Found> found;
      collect(toml_file::read(file), "", file, found);
      // Sorting by line and column puts a file's entries in written order, whatever order the
      // parsed table iterates in.
      std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
      });
      for (Found& item : found) {
        // Groups match exactly: "a" does not select entries of "a.b".
        if (item.entry.group == group) entries.push_back(std::move(item.entry));
      }
    }
  }
  return entries;
}

}  // namespace veltrix_tester::modules

/*
 * Finds the test plug-ins and limits the module search path and the table of loaded modules to one
 * test.
 */
#include "support/plugins.h"

#include <algorithm>

#include "veltrix_tester/core/modules.h"

namespace veltrix_tester::testing {

std::filesystem::path plugin_folder() { return VELTRIX_TESTER_TEST_PLUGIN_DIR; }

std::filesystem::path plugin_file(std::string_view module_name) {
  std::string relative(module_name);
  // Every dot becomes a folder separator: "a.b.c" maps to a/b/c.so.
  std::replace(relative.begin(), relative.end(), '.', '/');
  return plugin_folder() / (relative + ".so");
}

ScopedModules::ScopedModules() : ScopedModules({plugin_folder().string()}) {}

ScopedModules::ScopedModules(std::vector<std::string> folders)
    : saved_path_(modules::search_path()), names_before_(modules::loaded_names()) {
  modules::set_search_path(std::move(folders));
}

ScopedModules::~ScopedModules() {
  // Names missing from the snapshot taken at construction entered during the scope and are
  // forgotten; the saved search path is put back after that.
  for (const std::string& name : modules::loaded_names()) {
    if (!std::binary_search(names_before_.begin(), names_before_.end(), name)) {
      modules::forget(name);
    }
  }
  modules::set_search_path(saved_path_);
}

}  // namespace veltrix_tester::testing

// The test plug-ins (tests/plugins, built into one folder: module a.b.c at a/b/c.so) and a scope
// that keeps a test's module loading from leaking into other tests.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_PLUGINS_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_PLUGINS_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix_tester::testing {

// The folder that holds the test plug-ins; put it on the module search path to load them.
std::filesystem::path plugin_folder();
// The shared object of a test plug-in module ("acme_pkg.x" -> <folder>/acme_pkg/x.so).
std::filesystem::path plugin_file(std::string_view module_name);

// While it lives, the module search path is `folders` (by default the test plug-in folder
// alone). On destruction the previous search path comes back and every module that entered the
// table of loaded modules during the scope leaves it again (modules loaded before stay).
class ScopedModules {
 public:
  ScopedModules();
  explicit ScopedModules(std::vector<std::string> folders);
  ~ScopedModules();
  ScopedModules(const ScopedModules&) = delete;
  ScopedModules& operator=(const ScopedModules&) = delete;

 private:
  std::vector<std::string> saved_path_;
  std::vector<std::string> names_before_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_PLUGINS_H_

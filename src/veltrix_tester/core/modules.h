// Loaded modules: named sets of members, loaded by dotted name from plug-in shared objects.
//
// A module named `a.b.c` is the shared object `a/b/c.so` in the first folder of the module
// search path that has it. Loading runs the object's registration function (written by
// VELTRIX_TESTER_MODULE, veltrix_tester/plugin.h), which fills a fresh `Module` with its
// members, and enters the module in the process-wide table of loaded modules, where later loads
// find it. Parent packages come first: loading `a.b.c` loads `a` and `a.b` when the table lacks
// them, each from its own `a.so` / `a/b.so` when the search path has one, else as an empty
// namespace package standing for the folder (a package needs no shared object of its own).
//
// Fresh state on reload: a module removed from the table (`purge`, `forget`) is loaded afresh by
// the next `load`, its registration and static initialisers running again with fresh state.
// Every load maps its own private copy of the shared object (copied into a private temporary
// folder), with RTLD_LOCAL, so it never shares variables with an earlier copy. Inline and
// template static variables must not be STB_GNU_UNIQUE symbols, which glibc would bind
// process-wide: build plug-ins with -fno-gnu-unique (veltrix_tester_add_plugin does); the loader
// writes a WARNING on `veltrix_tester.modules` when an object has such symbols.
//
// Lifetime: shared objects are never unloaded. Objects, closures and callables made by a purged
// module may still be alive and running (an agent held by a run, a wrapped function), so the code
// they need stays mapped until the process ends; each reload costs one more mapped copy.
//
// One runtime per process: plug-ins leave the symbols of the system (this table, the agents
// runtime, the framework) undefined and bind to the host's copy in libveltrix_tester.so.
//
// Threads: every operation here is safe to call from any thread. Loads are serialised by one
// process-wide (re-entrant) lock, so a registration may itself load other modules; the table and
// the search path have their own lock; a module's members are guarded by a lock of the module.
#ifndef VELTRIX_TESTER_CORE_MODULES_H_
#define VELTRIX_TESTER_CORE_MODULES_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::modules {

// A loaded module: its dotted name, the shared object it came from and its named members.
class Module : public std::enable_shared_from_this<Module> {
 public:
  // `file` is the shared object's path as found on the search path; empty for a namespace
  // package.
  explicit Module(std::string name, std::filesystem::path file = {});
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& file() const noexcept { return file_; }

  // The member's current value. AttributeError ("module 'a.b' has no member 'x'") when absent.
  Value get(std::string_view member) const;
  // The member's current value, or `fallback` when absent.
  Value get(std::string_view member, Value fallback) const;
  bool has(std::string_view member) const;
  // Sets the member, replacing its value (in place) or adding it. Every later `get` returns the
  // new value.
  void set(std::string member, Value value);
  // Member names in the order they were first set.
  std::vector<std::string> member_names() const;

  // A callable that looks the member up in this module at every call and calls what it finds,
  // so that it follows later replacements of the member. Hand it out (as an agent's tool, for
  // example) wherever code must reach the member "through its module". It holds the module
  // weakly; once the module is gone it calls the value the member had when `late_bound` was
  // called. AttributeError when the member is absent now.
  Value late_bound(std::string member) const;

 private:
  std::string name_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Map members_;
};

using ModulePtr = std::shared_ptr<Module>;

// The registration function that a plug-in exports under `kRegisterSymbol`.
using RegisterFunction = void (*)(Module&);
inline constexpr char kRegisterSymbol[] = "veltrix_tester_register_module";

// The environment variable that seeds the module search path (":"-separated folders).
inline constexpr char kSearchPathVariable[] = "VELTRIX_TESTER_PATH";

// The root package of a dotted name: the text up to the first "." (the whole name without one).
std::string root_package(std::string_view name);
// Splits an object reference "dotted.module[:attribute]" at its first ":" into the module part
// and the attribute part (empty when there is no ":" or nothing after it; may hold ":" itself).
std::pair<std::string, std::string> split_reference(std::string_view reference);

// ---------------------------------------------------------------------------------------------
// Loading and the table of loaded modules

// The module of that dotted name: the one in the table when there is one, else loaded (parents
// first) and entered in the table. ValueError for the empty name. LoadError when the name is not
// a dotted name, when no search folder has the module, when the shared object cannot be loaded
// (the message gives the path and dlerror()) or has no registration function, when its
// registration throws (the registration's exception is nested in the LoadError), and when
// registrations load each other in a cycle. A failed load leaves nothing of the failing module in
// the table (parents loaded on the way stay).
ModulePtr load(std::string_view name);

// The module of that name in the table, or nullptr.
ModulePtr loaded(std::string_view name);
// A snapshot of the names in the table, sorted.
std::vector<std::string> loaded_names();
// Removes one name from the table; returns whether it was there. The module object lives on
// while someone holds it.
bool forget(std::string_view name);
// Removes every module named `root` or starting with `root` followed by "." (a root acme_pkg
// removes acme_pkg and acme_pkg.x, not acme_pkg_tools). Returns the removed names, sorted.
std::vector<std::string> purge(std::string_view root);

// ---------------------------------------------------------------------------------------------
// The module search path: a process-wide ordered list of folder texts. On first use it is
// seeded from VELTRIX_TESTER_PATH (empty items skipped). Folders are kept as given (a relative
// folder is resolved against the working directory at each load).

// A snapshot of the search path.
std::vector<std::string> search_path();
// True when `folder` is an entry (compared as text).
bool search_path_contains(std::string_view folder);
// Inserts `folder` as the first entry unless it already is an entry; returns whether it did.
bool add_search_folder_front(std::string folder);
// Replaces the whole search path (for embedding programs and tests).
void set_search_path(std::vector<std::string> folders);
// Forgets the search path, so that the next use seeds it from VELTRIX_TESTER_PATH again.
void reset_search_path();

}  // namespace veltrix_tester::modules

#endif  // VELTRIX_TESTER_CORE_MODULES_H_

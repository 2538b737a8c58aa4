/*
 * Keeps the process-wide table of loaded modules and loads plug-in shared objects into it by
 * dotted name. `load` takes the re-entrant load lock, and `load_locked` loads each parent first.
 * Then `load_from_search_path` finds `a/b/c.so` (or a folder, for a namespace package) on the
 * search path, and `map_shared_object` copies the file into the private folder, dlopens the copy
 * and returns its registration function, which fills a fresh Module before it is entered in the
 * table. The table and the search path share `State::mutex`, while the `loading` stack and the
 * handle list are touched only under `load_mutex`. Removals, and `Module::set` for a replaced
 * value, release the old objects after their lock is dropped.
 */
#include "veltrix_tester/core/modules.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::modules {
namespace {

namespace fs = std::filesystem;

std::string quote(std::string_view value) { return text::quoted_literal(value); }

// Process-wide state. Never destroyed: modules and the callables they hold may run code of
// plug-ins during exit, which must not meet a destroyed table.
struct State {
  std::mutex mutex;  // guards `table` and `search_path`
  std::map<std::string, ModulePtr, std::less<>> table;
  std::optional<std::vector<std::string>> search_path;

  std::recursive_mutex load_mutex;   // serialises loads; guards what follows
  std::vector<std::string> loading;  // names whose registration is running, outermost first
  std::vector<void*> handles;        // every shared object ever loaded; never closed
};

State& state() {
  // Allocated with new and never deleted, so the table survives static destruction at exit; the
  // function-local static makes the first call thread-safe.
  static State* const instance = new State();
  return *instance;
}

// Seeds the search path on first use. Call with `state().mutex` held.
std::vector<std::string>& search_path_locked() {
  State& s = state();
  if (!s.search_path) {
    std::vector<std::string> folders;
    const std::string seed = env::get_or_empty(kSearchPathVariable);
    std::size_t start = 0;
    // Splits the variable at ':' and skips empty items: "x::y:" gives {"x", "y"}, and an unset or
    // empty variable gives an empty path. The condition uses <= so the item after the last ':' is
    // still taken.
    while (start <= seed.size()) {
      std::size_t end = seed.find(':', start);
      if (end == std::string::npos) end = seed.size();
      if (end > start) folders.push_back(seed.substr(start, end - start));
      start = end + 1;
    }
    // Once seeded, the path is not read from the environment again until reset_search_path empties
    // the optional.
    s.search_path = std::move(folders);
  }
  return *s.search_path;
}

// The private folder that holds this process's copies of loaded shared objects. Each load maps a
// copy with a name never used before in the process, so that the dynamic loader never hands back
// a copy mapped earlier. The folder (mode 0700) is removed when the process ends; the mappings
// outlive the files.
class PrivateCopies {
 public:
  PrivateCopies() = default;
  PrivateCopies(const PrivateCopies&) = delete;
  PrivateCopies& operator=(const PrivateCopies&) = delete;
  ~PrivateCopies() { remove(); }

  // Copies `file` into the folder and returns the copy's path.
  fs::path copy(const fs::path& file) {
    // After a fork the child inherits folder_ but has a different pid, so it makes its own folder
    // rather than writing into the parent's.
    if (folder_.empty() || owner_ != getpid()) create_folder();
    // The counter prefix makes every copy's name unique in this process, e.g. the third copy of
    // c.so is "3-c.so"; copy_options::none makes copy_file throw if the target already exists.
    const fs::path target = folder_ / (std::to_string(++counter_) + "-" + file.filename().string());
    fs::copy_file(file, target, fs::copy_options::none);
    return target;
  }

 private:
  void create_folder() {
    std::string pattern = (fs::temp_directory_path() / "veltrix_tester-modules-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; on failure errno
    // says why.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a private folder", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    folder_ = pattern;
    owner_ = getpid();
  }
  void remove() noexcept {
    // Only the process that created the folder removes it; errors are ignored because this runs
    // from a static destructor and must not throw.
    if (folder_.empty() || owner_ != getpid()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  pid_t owner_ = 0;
  std::uint64_t counter_ = 0;
};

PrivateCopies& private_copies() {
  static PrivateCopies copies;
  return copies;
}

std::string demangle(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  // Text that is not a mangled C++ name (non-zero status) is returned as written.
  if (status != 0 || demangled == nullptr) return symbol;
  std::string out(demangled);
  std::free(demangled);  // NOLINT: allocated by the demangler with malloc
  return out;
}

// The host's ELF class; files of the other word size are not scanned here.
constexpr unsigned char kNativeElfClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;

// Reads `count` objects of type T at `offset`; false when the file is too short.
template <typename T>
bool read_at(std::ifstream& in, std::uint64_t file_size, std::uint64_t offset, std::size_t count,
             std::vector<T>& out) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(T);
  // Compares against the remaining size instead of computing offset + bytes, which could wrap
  // around for large header values.
  if (offset > file_size || bytes > file_size - offset) return false;
  out.resize(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(in);
}

// The defined STB_GNU_UNIQUE symbols in the dynamic symbol table of an ELF shared object of the
// host's class (at most `limit` of them). Anything unreadable gives an empty list: dlopen then
// reports what is wrong with the file.
std::vector<std::string> gnu_unique_symbols(const fs::path& file, std::size_t limit) {
  std::vector<std::string> found;
  std::error_code error;
  const std::uint64_t file_size = fs::file_size(file, error);
  if (error) return found;
  std::ifstream in(file, std::ios::binary);
  std::vector<ElfW(Ehdr)> header;
  if (!in || !read_at(in, file_size, 0, 1, header)) return found;
  const ElfW(Ehdr)& ehdr = header[0];
  // Only a native-class ELF whose section header size matches ElfW(Shdr) can be read with these
  // structs; anything else yields no symbols.
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != kNativeElfClass || ehdr.e_shentsize != sizeof(ElfW(Shdr)) ||
      ehdr.e_shnum == 0) {
    return found;
  }
  std::vector<ElfW(Shdr)> sections;
  if (!read_at(in, file_size, ehdr.e_shoff, ehdr.e_shnum, sections)) return found;
  for (const ElfW(Shdr) & section : sections) {
    // The sh_link of a dynamic symbol table names its string table; an index past the section
    // count is skipped.
    if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) continue;
    const ElfW(Shdr)& strings_section = sections[section.sh_link];
    std::vector<ElfW(Sym)> symbols;
    std::vector<char> strings;
    if (!read_at(in, file_size, section.sh_offset, section.sh_size / sizeof(ElfW(Sym)), symbols) ||
        !read_at(in, file_size, strings_section.sh_offset, strings_section.sh_size, strings)) {
      return found;
    }
    for (const ElfW(Sym) & symbol : symbols) {
      // The high four bits of st_info hold the binding; undefined symbols are references to other
      // objects, not definitions.
      if ((symbol.st_info >> 4) != STB_GNU_UNIQUE || symbol.st_shndx == SHN_UNDEF) continue;
      if (symbol.st_name >= strings.size()) continue;
      const char* name = strings.data() + symbol.st_name;
      // Requires a terminating zero inside the string table, so reading the name cannot run past
      // `strings`.
      if (std::memchr(name, '\0', strings.size() - symbol.st_name) == nullptr) continue;
      found.push_back(demangle(name));
      if (found.size() >= limit) return found;
    }
  }
  return found;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // Searching resumes after the inserted text, so a replacement that itself contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Maps a private copy of `file` and returns its registration function.
RegisterFunction map_shared_object(const std::string& name, const fs::path& file) {
  // One example symbol is enough for the warning, so the scan stops at the first.
  const std::vector<std::string> unique = gnu_unique_symbols(file, 1);
  if (!unique.empty()) {
    logging::get_logger("veltrix_tester.modules")
        .warning(
            "Module %r (%s) defines STB_GNU_UNIQUE symbols (such as %s), whose state survives a "
            "reload; build it with -fno-gnu-unique",
            name, file.string(), unique.front());
  }
  fs::path copy;
  try {
    // Each load maps a freshly named copy, so dlopen cannot return the handle of an earlier copy
    // of the same module.
    copy = private_copies().copy(file);
  } catch (const std::exception& error) {
    throw LoadError("Cannot load module " + quote(name) + " from " + file.string() +
                    ": cannot make its private copy: " + error.what());
  }
  // Clears any pending error, so the dlerror() after a failed call reports this call.
  dlerror();
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw LoadError(
        "Cannot load module " + quote(name) + " from " + file.string() + ": " +
        replace_all(reason != nullptr ? reason : "unknown error", copy.string(), file.string()));
  }
  // Recorded before the symbol lookup, so the handle is kept even when the module then fails;
  // handles are never closed because code from the object may still run.
  state().handles.push_back(handle);
  dlerror();
  void* symbol = dlsym(handle, kRegisterSymbol);
  if (symbol == nullptr) {
    const char* reason = dlerror();
    throw LoadError(
        "Cannot load module " + quote(name) + " from " + file.string() +
        ": it has no registration function " + kRegisterSymbol +
        " (write one with VELTRIX_TESTER_MODULE): " +
        replace_all(reason != nullptr ? reason : "symbol not found", copy.string(), file.string()));
  }
  RegisterFunction function = nullptr;
  static_assert(sizeof(function) == sizeof(symbol));
  // Turns the object pointer into a function pointer by copying its bytes; the static_assert above
  // guarantees both have the same size.
  std::memcpy(&function, &symbol, sizeof(function));
  return function;
}

// Validates a non-empty dotted name and returns its relative path without suffix ("a/b/c").
fs::path relative_path(const std::string& name) {
  fs::path path;
  std::size_t start = 0;
  while (true) {
    // Walks the dot-separated parts: "a.b.c" gives a/b/c, while an empty part ("a..b", ".a", "a.")
    // or a part holding '/' or a zero byte throws, so no part can climb out of the search folder.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      throw LoadError("No module named " + quote(name) + ": not a dotted module name");
    }
    path /= part;
    if (end == name.size()) return path;
    start = end + 1;
  }
}

void enter(const ModulePtr& module) {
  std::lock_guard lock(state().mutex);
  // Replaces any module already entered under the same name.
  state().table[module->name()] = module;
}

ModulePtr load_locked(const std::string& name);

// Loads `name`, whose parents are already loaded, from the search path.
ModulePtr load_from_search_path(const std::string& name) {
  const fs::path relative = relative_path(name);
  fs::path shared_object = relative;
  shared_object += ".so";
  // A snapshot, since another thread may change the search path while this load runs.
  const std::vector<std::string> folders = search_path();

  std::vector<std::string> tried;
  std::optional<fs::path> found;
  // A .so in any folder beats a bare directory in an earlier one: with path [x, y], y/a.so is
  // loaded even when x/a/ exists.
  for (const std::string& folder : folders) {
    const fs::path candidate = fs::path(folder) / shared_object;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      found = candidate;
      break;
    }
    tried.push_back(candidate.string());
  }
  if (!found) {
    for (const std::string& folder : folders) {
      std::error_code error;
      if (fs::is_directory(fs::path(folder) / relative, error)) {
        // A package without code of its own: the folder of its sub-modules.
        auto module = std::make_shared<Module>(name);
        enter(module);
        return module;
      }
    }
    if (folders.empty()) {
      throw LoadError("No module named " + quote(name) + ": the module search path is empty");
    }
    throw LoadError("No module named " + quote(name) + " (tried " + text::join(tried, ", ") + ")");
  }

  const RegisterFunction register_module = map_shared_object(name, *found);
  auto module = std::make_shared<Module>(name, *found);
  State& s = state();
  // Pushed while registration runs so that a nested load of the same name is seen as a cycle;
  // popped on every exit path.
  s.loading.push_back(name);
  try {
    // The registration may call load itself; load_mutex is recursive, so this thread can take it
    // again.
    register_module(*module);
  } catch (const std::exception& error) {
    s.loading.pop_back();
    // The registration's exception stays nested inside the LoadError; the module is never entered,
    // though its shared object stays mapped.
    std::throw_with_nested(LoadError("Module " + quote(name) + " (" + found->string() +
                                     ") failed to register: " + error_kind(error) + ": " +
                                     error.what()));
  } catch (...) {
    s.loading.pop_back();
    throw LoadError("Module " + quote(name) + " (" + found->string() +
                    ") failed to register: an exception of unknown type");
  }
  s.loading.pop_back();
  // Entered only after registration finishes, so loaded() on another thread never returns a
  // half-filled module.
  enter(module);
  return module;
}

ModulePtr load_locked(const std::string& name) {
  // Parents, and modules that a registration has loaded, may already be in the table.
  if (ModulePtr module = loaded(name)) return module;
  State& s = state();
  // Example: loading a, whose registration loads b, whose registration loads a, leaves loading =
  // [a, b], and the message shows "a -> b -> a".
  if (std::find(s.loading.begin(), s.loading.end(), name) != s.loading.end()) {
    std::vector<std::string> cycle(std::find(s.loading.begin(), s.loading.end(), name),
                                   s.loading.end());
    cycle.push_back(name);
    throw LoadError("Cannot load module " + quote(name) +
                    ": registrations load each other in a cycle (" + text::join(cycle, " -> ") +
                    ")");
  }
  // Validates the whole name first, so "a..b" fails before "a" would be loaded as its parent.
  relative_path(name);  // validates before anything is loaded
  const std::size_t dot = name.rfind('.');
  // Loads the parent chain recursively: "a.b.c" loads "a.b", which loads "a", before c itself is
  // searched for.
  if (dot != std::string::npos) load_locked(name.substr(0, dot));
  return load_from_search_path(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module

Module::Module(std::string name, std::filesystem::path file)
    : name_(std::move(name)), file_(std::move(file)) {}

Value Module::get(std::string_view member) const {
  std::lock_guard lock(mutex_);
  if (const Value* value = members_.find(member)) return *value;
  throw AttributeError("Module " + quote(name_) + " has no member " + quote(member));
}

Value Module::get(std::string_view member, Value fallback) const {
  std::lock_guard lock(mutex_);
  if (const Value* value = members_.find(member)) return *value;
  return fallback;
}

bool Module::has(std::string_view member) const {
  std::lock_guard lock(mutex_);
  return members_.contains(member);
}

void Module::set(std::string member, Value value) {
  Value previous;
  std::lock_guard lock(mutex_);
  if (Value* existing = members_.find(member)) {
    // The old value is destroyed after the lock is released: its destructor may run plug-in
    // code that reads this module.
    previous = std::move(*existing);
    *existing = std::move(value);
    return;
  }
  // A new member is added here; the branch above replaces a value in place, so a member keeps its
  // original position in member_names.
  members_.set(std::move(member), std::move(value));
}

std::vector<std::string> Module::member_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& entry : members_) names.push_back(entry.first);
  return names;
}

Value Module::late_bound(std::string member) const {
  // Throws AttributeError when the member is absent now, before any callable is made.
  Value current = get(member);
  std::weak_ptr<const Module> module = weak_from_this();
  std::string label = name_ + "." + member;
  return Value::function(
      [module = std::move(module), member = std::move(member),
       current = std::move(current)](const Arguments& arguments) {
        // Each call looks the member up again, so it follows later set() calls; once the module is
        // destroyed, it calls the value captured at creation.
        if (const auto alive = module.lock()) return alive->get(member).call(arguments);
        return current.call(arguments);
      },
      std::move(label));
}

// ---------------------------------------------------------------------------------------------
// Names

std::string root_package(std::string_view name) {
  // Without a dot, find gives npos and substr takes the whole name: "a.b" gives "a", and "a" gives
  // "a".
  return std::string(name.substr(0, name.find('.')));
}

std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // Only the first ':' splits: "a.b:c:d" gives {"a.b", "c:d"}.
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return {std::string(reference), std::string()};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// ---------------------------------------------------------------------------------------------
// Loading and the table

ModulePtr load(std::string_view name) {
  if (name.empty()) throw ValueError("Empty module name");
  // Fast path without the load lock; load_locked checks the table again once the lock is held,
  // because another thread may have loaded the module in between.
  if (ModulePtr module = loaded(name)) return module;
  std::lock_guard lock(state().load_mutex);
  return load_locked(std::string(name));
}

ModulePtr loaded(std::string_view name) {
  std::lock_guard lock(state().mutex);
  const auto it = state().table.find(name);
  return it == state().table.end() ? nullptr : it->second;
}

std::vector<std::string> loaded_names() {
  std::lock_guard lock(state().mutex);
  std::vector<std::string> names;
  names.reserve(state().table.size());
  for (const auto& entry : state().table) names.push_back(entry.first);
  return names;
}

bool forget(std::string_view name) {
  ModulePtr removed;  // released after the lock
  std::lock_guard lock(state().mutex);
  const auto it = state().table.find(name);
  if (it == state().table.end()) return false;
  removed = std::move(it->second);
  state().table.erase(it);
  return true;
}

std::vector<std::string> purge(std::string_view root) {
  std::vector<ModulePtr> removed;  // released after the lock
  std::vector<std::string> names;
  std::lock_guard lock(state().mutex);
  auto& table = state().table;
  for (auto it = table.begin(); it != table.end();) {
    const std::string& name = it->first;
    // A name is under the root when it equals it or continues with '.' right after it: root "acme"
    // takes "acme" and "acme.x", not "acme_tools". The map's order makes the returned names
    // sorted.
    const bool under_root =
        name == root || (name.size() > root.size() && name.compare(0, root.size(), root) == 0 &&
                         name[root.size()] == '.');
    if (under_root) {
      names.push_back(name);
      removed.push_back(std::move(it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// Search path

std::vector<std::string> search_path() {
  std::lock_guard lock(state().mutex);
  return search_path_locked();
}

bool search_path_contains(std::string_view folder) {
  std::lock_guard lock(state().mutex);
  const auto& folders = search_path_locked();
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

bool add_search_folder_front(std::string folder) {
  std::lock_guard lock(state().mutex);
  auto& folders = search_path_locked();
  // Entries are compared as text, so "x" and "x/" count as different folders.
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return false;
  folders.insert(folders.begin(), std::move(folder));
  return true;
}

void set_search_path(std::vector<std::string> folders) {
  std::lock_guard lock(state().mutex);
  // Even an empty list counts as set, so the environment is not read again until
  // reset_search_path.
  state().search_path = std::move(folders);
}

void reset_search_path() {
  std::lock_guard lock(state().mutex);
  state().search_path.reset();
}

}  // namespace veltrix_tester::modules

/*
 * Reads and writes the process environment under one mutex shared by every function here,
 * including the bulk `set_absent`. `get` copies the value out while the lock is held, and the
 * other readers are built on it. `ScopedOverride` records each variable's previous value before
 * changing it. `set_absent` does not call setenv once per name. It builds a new `environ` array,
 * keeping the existing entries and appending the new "NAME=value" texts.
 */
#include "veltrix_tester/core/env.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "veltrix_tester/core/env_bulk.h"
#include "veltrix_tester/core/text.h"

// Declared here because the standard headers are not guaranteed to declare the POSIX `environ`
// array that `set_absent` reads and replaces.
extern char** environ;

namespace veltrix_tester::env {
namespace {

// A function-local static is built on first use, so callers during static initialisation still
// find the mutex constructed.
std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  // The value is copied into a std::string before the lock is released, so a later write cannot
  // change what the caller holds.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string get_or_empty(const std::string& name) { return get(name).value_or(""); }

std::optional<std::string> get_non_empty(const std::string& name) {
  auto value = get(name);
  // Only a present but empty value turns into nullopt; an unset variable is already nullopt.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> first_non_empty(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto value = get_non_empty(name)) return value;
  }
  return std::nullopt;
}

bool is_yes(const std::string& value) {
  const std::string lowered = text::lower(value);
  // Lower-casing comes first, so "YES" and "True" count, but " yes" and "on" do not.
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

bool flag(const std::string& name) { return is_yes(get_or_empty(name)); }

void set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  ::unsetenv(name.c_str());
}

std::vector<std::string> set_absent(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  // The "NAME=value" texts and the arrays handed to `environ` must outlive the process's last
  // reader, libraries' exit handlers included: they are never destroyed.
  static auto* const texts = new std::deque<std::string>();
  static auto* const arrays = new std::vector<std::unique_ptr<char*[]>>();

  std::lock_guard<std::mutex> lock(env_mutex());
  std::unordered_set<std::string_view> held;
  std::size_t count = 0;
  // Counts the entries and collects each name; a null `environ` counts as an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++count) {
    const std::string_view text(*entry);
    // The name is the text before the first '='; an entry without '=' has its whole text taken as
    // the name.
    held.insert(text.substr(0, text.find('=')));
  }
  std::vector<std::string> set_names;
  std::vector<char*> added;
  for (const auto& [name, value] : entries) {
    // A failed insert means the name is already in the environment or was given earlier in
    // `entries`, so the first occurrence wins and repeats are skipped.
    if (!held.insert(name).second) continue;
    texts->push_back(name + "=" + value);
    // Pushing onto a deque never moves its existing strings, so pointers to earlier texts stay
    // valid.
    added.push_back(texts->back().data());
    set_names.push_back(name);
  }
  // When nothing new was added, `environ` is left exactly as it was.
  if (added.empty()) return set_names;
  // Example: 3 existing entries and 2 added ones need 3 + 2 + 1 = 6 slots, the last one holding
  // the terminating nullptr.
  auto array = std::make_unique<char*[]>(count + added.size() + 1);
  std::copy(environ, environ + count, array.get());
  std::copy(added.begin(), added.end(), array.get() + count);
  array[count + added.size()] = nullptr;
  environ = array.get();
  arrays->push_back(std::move(array));
  return set_names;
}

ScopedOverride::ScopedOverride(const std::string& name, const std::optional<std::string>& value) {
  with(name, value);
}

ScopedOverride& ScopedOverride::with(const std::string& name,
                                     const std::optional<std::string>& value) {
  // The old value is saved before the change, so with(A,"1").with(A,"2") records first the
  // original value and then "1".
  saved_.emplace_back(name, get(name));
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
  return *this;
}

ScopedOverride::~ScopedOverride() {
  // Restoring in reverse order means a name changed twice ends up with its original value, not the
  // intermediate one.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      set(it->first, *it->second);
    } else {
      unset(it->first);
    }
  }
}

}  // namespace veltrix_tester::env

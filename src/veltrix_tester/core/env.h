// The process environment.
//
// All reads and writes of the system go through these functions, which hold one process-wide
// mutex, so that a write on one thread never races a read on another. (Code outside the system,
// such as libc's own readers, does not take the mutex; the system writes the environment only
// between runs, while no worker threads are active.)
#ifndef VELTRIX_TESTER_CORE_ENV_H_
#define VELTRIX_TESTER_CORE_ENV_H_

#include <optional>
#include <string>
#include <vector>

namespace veltrix_tester::env {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> get(const std::string& name);
// The variable's value; empty text when it is not set.
std::string get_or_empty(const std::string& name);
// The variable's value when it is set and non-empty, else nullopt. Use it where fallbacks are
// chained: an empty value counts as unset there.
std::optional<std::string> get_non_empty(const std::string& name);
// The first of `names` that is set and non-empty.
std::optional<std::string> first_non_empty(const std::vector<std::string>& names);
// True when the variable's lower-cased value is exactly "true", "1" or "yes" (no trimming).
bool flag(const std::string& name);
// True when `value`, lower-cased, is exactly "true", "1" or "yes".
bool is_yes(const std::string& value);

// Sets (replacing) or removes a variable.
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

// Sets or removes variables for its lifetime and puts the previous values back on
// destruction, in reverse order. For tests and scoped switches.
class ScopedOverride {
 public:
  ScopedOverride() = default;
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedOverride(const std::string& name, const std::optional<std::string>& value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // Adds one more change to this scope.
  ScopedOverride& with(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace veltrix_tester::env

#endif  // VELTRIX_TESTER_CORE_ENV_H_

// Setting many variables of the process environment at once. One `env::set` per variable scans
// the whole environment each time (libc's setenv), so loading a file of many settings that way
// takes time growing with the square of their number; this does it in one linear step.
//
// Holds the same process-wide mutex as core/env; meant for start-up, before other threads exist
// (libc's own readers do not take the mutex).
#ifndef VELTRIX_TESTER_CORE_ENV_BULK_H_
#define VELTRIX_TESTER_CORE_ENV_BULK_H_

#include <string>
#include <utility>
#include <vector>

namespace veltrix_tester::env {

// Sets each (name, value) whose name the environment does not hold yet (an empty value counts
// as held; of a name given twice, the first counts), in time linear in the size of the
// environment and of `entries`. Returns the names set, in order. Names must not contain '='.
std::vector<std::string> set_absent(
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace veltrix_tester::env

#endif  // VELTRIX_TESTER_CORE_ENV_BULK_H_

/*
 * Raises the process's open-file soft limit and estimates how many files a run needs. The target
 * is the hard limit, or the kernel's per-process ceiling when the hard limit is unlimited.
 */
#include "veltrix_tester/core/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>

namespace veltrix_tester::open_files {
namespace {

// The most open files the kernel lets one process have (fs.nr_open), when it can be read.
std::optional<rlim_t> kernel_maximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  // A failed read or a zero value counts as unknown.
  if (in >> value && value > 0) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> raise_soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    const auto maximum = kernel_maximum();
    // With no finite target, the current soft limit is reported unchanged.
    if (!maximum) return limit.rlim_cur;
    wanted = *maximum;
  }
  // Never lowers: a soft limit already at or above the target is kept.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  // Soft 1024 with hard 524288 becomes 524288; if setrlimit refuses, the old 1024 is returned.
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  return limit.rlim_cur;
}

std::uint64_t files_needed(std::int64_t workers) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(workers, 0));
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // The overflow check comes before multiplying. 10 workers need 32 + 8 * 10 = 112, a negative
  // count needs 32, and a count too large gives the maximum.
  if (count > (kMost - kBaseFiles) / kFilesPerWorker) return kMost;
  return kBaseFiles + kFilesPerWorker * count;
}

}  // namespace veltrix_tester::open_files

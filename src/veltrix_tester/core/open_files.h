// The process's limit of open files (RLIMIT_NOFILE). Every connection of a turn or a judge call
// is an open file, so a run with many workers can meet the limit, and a connection that cannot
// be opened looks like a service that refuses it. The program raises its soft limit to the hard
// one at start and warns when the workers still cannot fit.
//
// Plain functions; the limit is process-wide, so raise it at start-up, before other threads.
#ifndef VELTRIX_TESTER_CORE_OPEN_FILES_H_
#define VELTRIX_TESTER_CORE_OPEN_FILES_H_

#include <cstdint>
#include <optional>

namespace veltrix_tester::open_files {

// Open files the program holds whatever the workers do (standard streams, files being read
// or written, the judge client's kept-alive connections, libraries' own descriptors).
inline constexpr std::uint64_t kBaseFiles = 32;
// Open files one worker may hold at once: a service turn's connection with its transfer
// handle and name resolver, and a judge call's connection with its handle.
inline constexpr std::uint64_t kFilesPerWorker = 8;

// Raises the soft limit of open files to the hard limit (or to the most the kernel allows a
// process, when the hard limit is unlimited). Returns the soft limit in force afterwards, or
// nullopt when it cannot be read. Never throws; a limit that cannot be raised stays as it was.
std::optional<std::uint64_t> raise_soft_limit();

// The open files a run with `workers` concurrent test groups may need at once (saturating at
// the largest value rather than wrapping).
std::uint64_t files_needed(std::int64_t workers);

}  // namespace veltrix_tester::open_files

#endif  // VELTRIX_TESTER_CORE_OPEN_FILES_H_

// Whole-file writes that never leave a partial file behind.
//
// `replace_file` writes the new content under a temporary name in the target's own folder,
// flushes it to disk and renames it over the target, so a reader sees either the old file whole
// or the new one whole, never a mix; when anything fails, the temporary file is removed and the
// old file (if any) stays as it was.
//
// Threads: safe to call from any thread; two concurrent writes of the same target each replace
// it whole, the later rename winning.
#ifndef VELTRIX_TESTER_CORE_ATOMIC_FILE_H_
#define VELTRIX_TESTER_CORE_ATOMIC_FILE_H_

#include <filesystem>
#include <string_view>

namespace veltrix_tester::atomic_file {

// Writes `bytes` as the whole content of `target` (its folder must exist), replacing any file
// there through a temporary file in the same folder and a rename. Throws FileSystemError
// "[Errno N] <reason>: '<target>'" when the file cannot be written or put in place; nothing is
// left behind then, and an existing target is untouched.
void replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace veltrix_tester::atomic_file

#endif  // VELTRIX_TESTER_CORE_ATOMIC_FILE_H_

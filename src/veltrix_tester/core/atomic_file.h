// Whole-file writes that never leave a partial file behind, output names claimed without a race,
// and the check that a folder takes new files.
//
// `replace_file` writes the new content under a temporary name in the target's own folder,
// flushes it to disk and renames it over the target, so a reader sees either the old file whole
// or the new one whole, never a mix; when anything fails, the temporary file is removed and the
// old file (if any) stays as it was.
//
// Files this module creates and has not finished (temporary files, probes, claims not yet kept)
// are registered with core/interrupt, so that an immediate exit on a second interrupt removes
// them.
//
// Threads: safe to call from any thread; two concurrent writes of the same target each replace
// it whole, the later rename winning. Two claims of one path, from threads or processes, never
// both succeed.
#ifndef VELTRIX_TESTER_CORE_ATOMIC_FILE_H_
#define VELTRIX_TESTER_CORE_ATOMIC_FILE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace veltrix_tester::interrupt {
class ScopedRemoval;
}  // namespace veltrix_tester::interrupt

namespace veltrix_tester::atomic_file {

// Writes `bytes` as the whole content of `target` (its folder must exist), replacing any file
// there through a temporary file in the same folder and a rename. Throws FileSystemError
// "[Errno N] <reason>: '<target>'" when the file cannot be written or put in place; nothing is
// left behind then, and an existing target is untouched.
void replace_file(const std::filesystem::path& target, std::string_view bytes);

// Makes sure that `folder` is a folder in which new files can be created: creates it (and its
// parents) when missing, then creates and removes a probe file in it. Throws FileSystemError
// "[Errno N] <reason>: '<folder>'" otherwise (ENOTDIR when something other than a folder stands
// at that path or above it, EACCES or EROFS when it takes no files).
void ensure_writable_folder(const std::filesystem::path& folder);

// An output name claimed for one writer: an empty file created exclusively (O_CREAT | O_EXCL),
// which no other claim, in this process or another, can take. Fill it with `replace_file` and
// then `keep` it; a claim dropped without `keep` removes its file, so a failed write leaves
// nothing at the name. Move-only.
class ClaimedFile {
 public:
  // Claims `path` (its folder must exist): nullopt when an entry of that name already exists;
  // FileSystemError "[Errno N] <reason>: '<path>'" when it cannot be created for another reason.
  static std::optional<ClaimedFile> claim(const std::filesystem::path& path);

  ClaimedFile(ClaimedFile&& other) noexcept;
  ClaimedFile& operator=(ClaimedFile&&) = delete;
  ~ClaimedFile();

  const std::filesystem::path& path() const { return path_; }
  // The file is the writer's for good: dropping the claim no longer removes it.
  void keep();

 private:
  ClaimedFile(std::filesystem::path path, std::unique_ptr<interrupt::ScopedRemoval> removal);

  std::filesystem::path path_;
  std::unique_ptr<interrupt::ScopedRemoval> removal_;  // null once kept (or moved from)
};

}  // namespace veltrix_tester::atomic_file

#endif  // VELTRIX_TESTER_CORE_ATOMIC_FILE_H_

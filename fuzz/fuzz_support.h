// Shared ground of the fuzz programs: the input as text, a private scratch folder for inputs
// that the system only reads from files, and logging that is formatted but not shown.
//
// A fuzz program runs its inputs one at a time on one thread; nothing here is meant for more.
#ifndef VELTRIX_TESTER_FUZZ_FUZZ_SUPPORT_H_
#define VELTRIX_TESTER_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::fuzz {

// The input bytes viewed as text (no copy).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under the temporary folder ($TMPDIR; a memory file system such as
// /dev/shm keeps file inputs fast), created on first use and removed with its contents when
// the process exits normally.
const std::filesystem::path& scratch_folder();

// Writes `bytes` to `relative` inside the scratch folder (parents created, the file replaced)
// and returns the file's path.
std::filesystem::path write_scratch_file(const std::filesystem::path& relative,
                                         std::string_view bytes);

// While it lives, every log record of every level is formatted (so that message formatting is
// exercised on the input) and dropped instead of reaching standard error. Use one per input.
class QuietLogs {
 public:
  QuietLogs() = default;
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;

 private:
  logging::LogCapture capture_{logging::Level::kDebug};
};

}  // namespace veltrix_tester::fuzz

#endif  // VELTRIX_TESTER_FUZZ_FUZZ_SUPPORT_H_

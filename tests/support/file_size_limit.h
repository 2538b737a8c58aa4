// Lowers the process's file-size limit while it lives, so that a write beyond `bytes` fails with
// EFBIG instead of succeeding: a way to make a file write fail midway in a test. The signal such
// a write raises (SIGXFSZ) is ignored meanwhile. Both are restored on destruction.
//
// Threads: the limit is process-wide; use it only while no other thread of the test writes files.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_

#include <sys/resource.h>

#include <csignal>

namespace veltrix_tester::testing {

class FileSizeLimit {
 public:
  // Throws std::runtime_error when the limit cannot be set.
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_

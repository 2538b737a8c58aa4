/*
 * Lowers the soft RLIMIT_FSIZE for one scope and ignores SIGXFSZ meanwhile; the constructor saves
 * both and the destructor puts them back.
 */
#include "support/file_size_limit.h"

#include <stdexcept>

namespace veltrix_tester::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The signal is ignored before the limit drops, so an oversized write fails with EFBIG instead
  // of ending the process.
  if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) {
    throw std::runtime_error("sigaction failed");
  }
  rlimit lowered = saved_;
  lowered.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    throw std::runtime_error("setrlimit failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace veltrix_tester::testing

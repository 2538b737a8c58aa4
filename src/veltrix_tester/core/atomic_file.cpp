#include "veltrix_tester/core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::atomic_file {
namespace {

[[noreturn]] void write_failure(const std::filesystem::path& target, int error_number) {
  throw FileSystemError("[Errno " + std::to_string(error_number) + "] " +
                        std::strerror(error_number) + ": " + text::quoted_literal(target.string()));
}

// Owns a temporary file beside the target; removes it unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    // Built by appending: GCC 12 at -O3 takes `"." + std::string&&` (an insert at the front)
    // for an overflowing copy (-Wstringop-overflow, a false positive in char_traits.h).
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1));
    path_ = target.parent_path() / name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      path_.clear();
      write_failure(target_, errno);
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        write_failure(target_, errno);
      }
      done += static_cast<std::size_t>(written);
    }
  }

  // Flushes, closes and renames the file over the target.
  void commit() {
    if (::fsync(fd_) != 0) write_failure(target_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) write_failure(target_, errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) write_failure(target_, errno);
    path_.clear();
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  TemporaryFile file(target);
  file.write_all(bytes);
  file.commit();
}

}  // namespace veltrix_tester::atomic_file

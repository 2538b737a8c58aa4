#include "veltrix_tester/core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/interrupt.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::atomic_file {
namespace {

[[noreturn]] void write_failure(const std::filesystem::path& target, int error_number) {
  throw FileSystemError(errno_message(error_number, target));
}

// A fresh name beside `target` for a file of our own: hidden, with the process id and a counter.
std::filesystem::path sibling_name(const std::filesystem::path& target, const char* kind) {
  static std::atomic<unsigned> counter{0};
  // Built by appending: GCC 12 at -O3 takes `"." + std::string&&` (an insert at the front) for an
  // overflowing copy (-Wstringop-overflow, a false positive in char_traits.h).
  std::string name = ".";
  name += target.filename().string();
  name += kind;
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

// Opens `path` as a new file (never an existing one); -1 with errno set when it cannot.
int open_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// Owns a temporary file beside the target; removes it unless it was renamed into place. An
// immediate exit on a second interrupt removes it too.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target)
      : target_(target), path_(sibling_name(target, ".tmp-")), removal_(path_, [this] {
          fd_ = open_new(path_);
          open_errno_ = errno;
        }) {
    if (fd_ < 0) {
      removal_.release();
      path_.clear();
      write_failure(target_, open_errno_);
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
  int open_errno_ = 0;
  interrupt::ScopedRemoval removal_;  // after fd_: its creation step opens the file
};

}  // namespace

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  TemporaryFile file(target);
  file.write_all(bytes);
  file.commit();
}

void ensure_writable_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const bool is_folder = std::filesystem::is_directory(folder, error);
  if (!is_folder) {
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
      write_failure(folder, ENOTDIR);
    }
    std::filesystem::create_directories(folder, error);
    if (error) write_failure(folder, error.value());
  }
  // A probe file proves that files can be made there (permissions, a read-only file system).
  const std::filesystem::path probe = sibling_name(folder / "probe", ".write-");
  int fd = -1;
  int open_errno = 0;
  interrupt::ScopedRemoval removal(probe, [&] {
    fd = open_new(probe);
    open_errno = errno;
  });
  if (fd < 0) write_failure(folder, open_errno);
  ::close(fd);
  ::unlink(probe.c_str());
}

std::optional<ClaimedFile> ClaimedFile::claim(const std::filesystem::path& path) {
  std::optional<ClaimedFile> claimed;
  int fd = -1;
  int open_errno = 0;
  auto removal = std::make_unique<interrupt::ScopedRemoval>(path, [&] {
    fd = open_new(path);
    open_errno = errno;
  });
  if (fd < 0) {
    removal->release();
    if (open_errno == EEXIST) return claimed;
    write_failure(path, open_errno);
  }
  ::close(fd);
  claimed.emplace(ClaimedFile(path, std::move(removal)));
  return claimed;
}

ClaimedFile::ClaimedFile(std::filesystem::path path,
                         std::unique_ptr<interrupt::ScopedRemoval> removal)
    : path_(std::move(path)), removal_(std::move(removal)) {}

ClaimedFile::ClaimedFile(ClaimedFile&& other) noexcept = default;

ClaimedFile::~ClaimedFile() {
  if (!removal_) return;
  ::unlink(path_.c_str());
  removal_.reset();
}

void ClaimedFile::keep() { removal_.reset(); }

}  // namespace veltrix_tester::atomic_file

// Error kinds of the system.
//
// Every failure the system raises is one of these exceptions; `what()` is the one-line
// message and `kind()` the kind's name as it appears in a logged trace ("ValueError: ...").
// The hierarchy mirrors the kinds the tool reports: a file-not-found error is a file-system
// error, a decoding error and a scenario validation error are value errors, and so on, so a
// caller can catch a whole family. Exceptions are immutable after construction and safe to
// copy across threads.
#ifndef VELTRIX_TESTER_CORE_ERRORS_H_
#define VELTRIX_TESTER_CORE_ERRORS_H_

#include <filesystem>
#include <stdexcept>
#include <string>

namespace veltrix_tester {

// Base of all the system's errors. Holds the message given at construction.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // The kind's name, for traces.
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VELTRIX_DECLARE_ERROR(Name, Base, KindName)                 \
  class Name : public Base {                                        \
   public:                                                          \
    using Base::Base;                                               \
    const char* kind() const noexcept override { return KindName; } \
  }

VELTRIX_DECLARE_ERROR(ValueError, Error, "ValueError");
VELTRIX_DECLARE_ERROR(RuntimeError, Error, "RuntimeError");
VELTRIX_DECLARE_ERROR(TypeError, Error, "TypeError");
VELTRIX_DECLARE_ERROR(AttributeError, Error, "AttributeError");
VELTRIX_DECLARE_ERROR(NotImplementedError, RuntimeError, "NotImplementedError");
VELTRIX_DECLARE_ERROR(FileSystemError, Error, "OSError");
VELTRIX_DECLARE_ERROR(FileNotFoundError, FileSystemError, "FileNotFoundError");
VELTRIX_DECLARE_ERROR(LoadError, Error, "ImportError");
VELTRIX_DECLARE_ERROR(DecodingError, ValueError, "DecodeError");
VELTRIX_DECLARE_ERROR(TomlSyntaxError, ValueError, "TOMLDecodeError");
VELTRIX_DECLARE_ERROR(YamlSyntaxError, ValueError, "YAMLError");
// Raised when a scenario YAML fails validation.
VELTRIX_DECLARE_ERROR(ScenarioValidationError, ValueError, "ScenarioValidationError");
VELTRIX_DECLARE_ERROR(TimeoutError, Error, "TimeoutError");
VELTRIX_DECLARE_ERROR(RequestFailure, Error, "RequestException");

#undef VELTRIX_DECLARE_ERROR

// A key that a mapping or a table lacks. Its message is the key in quoted literal form
// ('overall_pass'), as a lookup failure reads; `key()` gives the key itself.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key);
  const std::string& key() const noexcept { return key_; }
  const char* kind() const noexcept override { return "KeyError"; }

 private:
  std::string key_;
};

// A request to stop the process: an interrupt or an exit request, carrying the signal number
// that asked for it (0 when no signal did). It is deliberately not derived from std::exception,
// so that the guards that catch std::exception to keep a run going let it through; only the
// code that owns the process's exit catches it.
class StopRequested {
 public:
  explicit StopRequested(int signal_number = 0) noexcept : signal_number_(signal_number) {}
  int signal_number() const noexcept { return signal_number_; }

 private:
  int signal_number_;
};

// The kind name of any exception: the system's own kinds, else "Exception".
const char* error_kind(const std::exception& error) noexcept;

// The message of an operating-system error `error` (an errno value) about `path`, in the form
// every file error of the system shows: "[Errno 2] No such file or directory: 'path'".
std::string errno_message(int error, const std::filesystem::path& path);

}  // namespace veltrix_tester

#endif  // VELTRIX_TESTER_CORE_ERRORS_H_

// Named loggers with %-style messages, written one line per record in the system's format:
//   2026-12-14 17:54:55,123 [INFO] veltrix_tester.scorecard: KPI report written to out.json
//
// Loggers are looked up by dotted name and live for the whole process. Records below the
// process-wide threshold (INFO unless changed) are dropped before their message is built.
// Lines go to the installed sink, standard error by default; tests install a `LogCapture`.
// Every function here is safe to call from any thread: the registry and the sink are guarded
// by a mutex, the threshold is atomic, and each record is written whole.
#ifndef VELTRIX_TESTER_CORE_LOGGING_H_
#define VELTRIX_TESTER_CORE_LOGGING_H_

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "veltrix_tester/core/json.h"

namespace veltrix_tester::logging {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

// "DEBUG", "INFO", "WARNING" or "ERROR".
std::string_view level_name(Level level);

// One log record as handed to a sink.
struct Record {
  Level level;
  std::string logger;
  std::string message;  // the formatted message, trace lines included
};

// Receives every record that passes the threshold. `write` is called under the logging mutex,
// one record at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record, const std::string& line) = 0;
};

// An argument of a %-style message, held as a JSON value so that texts, numbers, booleans,
// none and lists all print the way the system shows values.
struct Arg {
  Json value;
  Arg(const Json& v) : value(v) {}        // NOLINT: implicit by design
  Arg(Json&& v) : value(std::move(v)) {}  // NOLINT
  Arg(const char* v) : value(v == nullptr ? Json(nullptr) : Json(v)) {}  // NOLINT
  Arg(const std::string& v) : value(v) {}                                // NOLINT
  Arg(std::string_view v) : value(std::string(v)) {}                     // NOLINT
  Arg(const std::filesystem::path& v) : value(v.string()) {}             // NOLINT
  Arg(std::nullptr_t) : value(nullptr) {}                                // NOLINT
  Arg(std::nullopt_t) : value(nullptr) {}                                // NOLINT
  Arg(bool v) : value(v) {}                                              // NOLINT
  Arg(const std::exception& e) : value(e.what()) {}                      // NOLINT
  template <typename T,
            std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Arg(T v) : value(v) {}  // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) : value(v ? Arg(*v).value : Json(nullptr)) {}  // NOLINT
  Arg(const std::vector<std::string>& v) : value(v) {}                          // NOLINT
};

// Formats a %-style message: %s (plain text form), %r (literal form), %d and %i (integer),
// %f, %e and %g with optional precision and width, %x, and %%. A conversion without an
// argument, or an argument without a conversion, is written out rather than thrown.
std::string percent_format(std::string_view format, const std::vector<Arg>& args);

// The trace of an exception: its kind and message ("ValueError: bad"), then those of every
// nested exception (std::nested_exception), one per line, innermost last.
std::string trace_of(const std::exception& error);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // True when a record of this level would be written.
  bool enabled(Level level) const;

  template <typename... A>
  void debug(std::string_view format, const A&... args) const {
    log(Level::kDebug, format, args...);
  }
  template <typename... A>
  void info(std::string_view format, const A&... args) const {
    log(Level::kInfo, format, args...);
  }
  template <typename... A>
  void warning(std::string_view format, const A&... args) const {
    log(Level::kWarning, format, args...);
  }
  template <typename... A>
  void error(std::string_view format, const A&... args) const {
    log(Level::kError, format, args...);
  }
  // An ERROR record with the trace of `error` on the lines after the message.
  template <typename... A>
  void exception(const std::exception& error, std::string_view format, const A&... args) const {
    if (!enabled(Level::kError)) return;
    emit(Level::kError, percent_format(format, {Arg(args)...}) + "\n" + trace_of(error));
  }
  template <typename... A>
  void log(Level level, std::string_view format, const A&... args) const {
    if (!enabled(level)) return;
    emit(level, percent_format(format, {Arg(args)...}));
  }
  // Writes an already formatted message.
  void emit(Level level, const std::string& message) const;

 private:
  std::string name_;
};

// The logger of that dotted name, created on first use and never destroyed.
const Logger& get_logger(std::string_view name);

// Sets the process-wide threshold. The default is INFO.
void set_threshold(Level level);
Level threshold();

// Formats one line: time stamp, level, logger name and message, the message in its visible form
// (core/visible_text.h), so that outside text quoted in a message cannot act on a terminal.
std::string format_line(const Record& record);

// Collects records while it lives, in place of the current sink (which gets nothing in the
// meantime), and lowers the threshold to `level`; both are restored on destruction.
class LogCapture : public Sink {
 public:
  explicit LogCapture(Level level = Level::kDebug);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(const Record& record, const std::string& line) override;
  // A copy of the records so far.
  std::vector<Record> records() const;
  // The messages of the records of `logger` (every logger when empty) at `level` or above.
  std::vector<std::string> messages(std::string_view logger = {},
                                    Level level = Level::kDebug) const;
  // The formatted lines so far, each ending in a line feed.
  std::string text() const;

 private:
  Sink* previous_sink_;
  Level previous_threshold_;
  std::vector<Record> records_;
  std::string text_;
};

}  // namespace veltrix_tester::logging

#endif  // VELTRIX_TESTER_CORE_LOGGING_H_

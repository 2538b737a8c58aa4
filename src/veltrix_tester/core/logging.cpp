/*
 * Keeps the logging machinery. A process-wide State holds a mutex, the current sink (a
 * standard-error writer unless replaced) and the registry of named loggers, while the level
 * threshold sits apart in an atomic. A Logger checks the threshold, builds its message with
 * percent_format, and emit formats a time-stamped line before writing it to the sink under the
 * mutex. LogCapture installs itself as the sink and, on destruction, restores the sink and
 * threshold it found, so captures have to end in the reverse order of their creation.
 */
#include "veltrix_tester/core/logging.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/core/visible_text.h"

namespace veltrix_tester::logging {
namespace {

// Flushing after each line makes every record appear at once, whatever buffering standard error
// has.
class StderrSink : public Sink {
 public:
  void write(const Record&, const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

struct State {
  std::mutex mutex;
  StderrSink stderr_sink;
  // A LogCapture swaps this pointer, and the sink it points to has to stay alive while installed.
  Sink* sink = &stderr_sink;
  // unique_ptr keeps each Logger at a fixed address as the map grows, so the references handed out
  // by get_logger stay valid. std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers outlive static destructors
  return *s;
}

// The threshold is kept outside State so that enabled can read it without taking the mutex.
std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};

std::string time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second: 1234 ms since the epoch gives 234, printed as
  // ",234", and 7 is printed as ",007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r fills the caller's tm instead of a shared one, which matters with several threads
  // logging.
  localtime_r(&seconds, &local);
  char buffer[64];
  // strftime returns the length it wrote (19 characters for this pattern), and the milliseconds
  // are appended right after it.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buffer + n, sizeof buffer - n, ",%03d", static_cast<int>(millis));
  return buffer;
}

std::int64_t as_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Truncation is toward zero: 3.9 gives 3 and -3.9 gives -3.
  if (value.is_number_float()) return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  if (value.is_number()) return value.get<std::int64_t>();
  // percent_format catches this error and prints the value's plain text instead.
  throw TypeError("%d format: a real number is required, not " + std::string(value.type_name()));
}

double as_real(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw TypeError("must be real number, not " + std::string(value.type_name()));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  // A Level cast from any other integer falls through to "NOTSET".
  return "NOTSET";
}

// The conversion specs are checked above before they reach snprintf.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string percent_format(std::string_view format, const std::vector<Arg>& args) {
  // Each % spec is read as flags, then digits and dots for width and precision, then one
  // conversion character; the spec text is kept for snprintf.
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    std::size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() &&
           std::string_view("-+ #0").find(format[j]) != std::string_view::npos) {
      spec += format[j++];
    }
    while (j < format.size() &&
           (std::isdigit(static_cast<unsigned char>(format[j])) != 0 || format[j] == '.')) {
      spec += format[j++];
    }
    // A % left without a conversion at the end, as in "50%", is copied as it stands.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char conversion = format[j];
    if (conversion == '%') {
      out += '%';
      i = j;
      continue;
    }
    // An unknown conversion, or one with no argument left, is copied literally and uses up no
    // argument: "%s" with no arguments stays "%s".
    if (std::string_view("srdifeEgGxX").find(conversion) == std::string_view::npos ||
        next_arg >= args.size()) {
      out.append(format.substr(i, j - i + 1));
      i = j;
      continue;
    }
    const Json& value = args[next_arg++].value;
    char buffer[512];
    try {
      switch (conversion) {
        case 's':
        case 'r': {
          const std::string rendered =
              conversion == 's' ? text::plain_text(value) : text::literal_form(value);
          if (spec == "%") {
            out += rendered;
          } else {
            // Width and precision apply to the rendered text.
            std::string padded(rendered);
            // body is the spec without its %, for example "-10.3".
            const std::string_view body(spec.c_str() + 1);
            const bool left = !body.empty() && body[0] == '-';
            const auto dot = body.find('.');
            std::size_t width = 0;
            // Width is the digits before the dot, and flags are skipped. "%-10.3s" of "abcdef"
            // gives "abc" followed by seven spaces.
            for (char c : body.substr(0, dot)) {
              if (std::isdigit(static_cast<unsigned char>(c)) != 0)
                width = width * 10 + static_cast<std::size_t>(c - '0');
            }
            if (dot != std::string_view::npos) {
              std::size_t precision = 0;
              for (char c : body.substr(dot + 1))
                precision = precision * 10 + static_cast<std::size_t>(c - '0');
              // The precision cut and the width measurement both go through the code-point helpers
              // of core/text.h, not through byte counts.
              padded = std::string(text::code_point_prefix(padded, precision));
            }
            const std::size_t length = text::code_point_count(padded);
            if (length < width) {
              const std::string fill(width - length, ' ');
              padded = left ? padded + fill : fill + padded;
            }
            out += padded;
          }
          break;
        }
        case 'd':
        case 'i':
          // Appending "lld" turns a spec like "%05" into "%05lld" to match the long long argument.
          std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(),
                        static_cast<long long>(as_integer(value)));
          out += buffer;
          break;
        case 'x':
        case 'X':
          // For example, 255 under "%x" gives "ff" and under "%X" gives "FF".
          std::snprintf(buffer, sizeof buffer, (spec + "ll" + conversion).c_str(),
                        static_cast<long long>(as_integer(value)));
          out += buffer;
          break;
        default:
          // The e, E, f, F, g and G conversions get a double; booleans become 1.0 or 0.0.
          std::snprintf(buffer, sizeof buffer, (spec + conversion).c_str(), as_real(value));
          out += buffer;
          break;
      }
    } catch (const TypeError&) {
      out += text::plain_text(value);
    }
    i = j;
  }
  // Arguments left over are appended, each after a space: format "a" with arguments 1 and 2 gives
  // "a 1 2".
  for (; next_arg < args.size(); ++next_arg) {
    out += ' ';
    out += text::plain_text(args[next_arg].value);
  }
  return out;
}

#pragma GCC diagnostic pop

std::string trace_of(const std::exception& error) {
  std::string out = std::string(error_kind(error)) + ": " + error.what();
  // The cast finds exceptions thrown through std::throw_with_nested. The recursion adds each inner
  // one on a new line, innermost last.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested != nullptr && nested->nested_ptr() != nullptr) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      out += "\n" + trace_of(inner);
    } catch (...) {
      out += "\nunknown exception";
    }
  }
  return out;
}

bool Logger::enabled(Level level) const {
  // Levels compare as their numbers: a threshold of WARNING (30) drops INFO (20).
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void Logger::emit(Level level, const std::string& message) const {
  // The line is formatted before the lock is taken, so only the sink write runs under the mutex.
  const Record record{level, name_, message};
  const std::string line = format_line(record);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink->write(record, line);
}

const Logger& get_logger(std::string_view name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Lookup and insert happen under one lock, so two threads asking for the same new name get the
  // same Logger.
  auto it = s.loggers.find(name);
  if (it == s.loggers.end()) {
    it = s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

void set_threshold(Level level) {
  g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

std::string format_line(const Record& record) {
  std::string line = time_stamp();
  line += " [";
  line += level_name(record.level);
  line += "] ";
  line += record.logger;
  line += ": ";
  line += text::visible_form(record.message);
  line += '\n';
  return line;
}

// The threshold is saved in the initializer before the lock is taken; the sink swap and the new
// threshold then happen under the lock.
LogCapture::LogCapture(Level level) : previous_threshold_(threshold()) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  previous_sink_ = s.sink;
  s.sink = this;
  set_threshold(level);
}

LogCapture::~LogCapture() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = previous_sink_;
  set_threshold(previous_threshold_);
}

// Only emit calls this, with the mutex held. Readers below take the same mutex, so records_ and
// text_ are never read mid-update.
void LogCapture::write(const Record& record, const std::string& line) {
  records_.push_back(record);
  text_ += line;
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view logger, Level level) const {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<std::string> out;
  for (const Record& r : records_) {
    // An empty logger name matches every logger, and a record passes when its level number is at
    // least `level`.
    if ((logger.empty() || r.logger == logger) && r.level >= level) out.push_back(r.message);
  }
  return out;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return text_;
}

}  // namespace veltrix_tester::logging

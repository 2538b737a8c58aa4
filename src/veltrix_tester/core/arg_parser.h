// A small command-line option parser with the familiar argparse behaviour and layout.
//
// It knows long options only (plus its own -h/--help): options with one value (text, real,
// integer or a custom conversion), optionally limited to fixed choices; one-or-more value
// lists; flags; required options. Values are given as "--opt value" or "--opt=value"; an
// unambiguous prefix of a long option is accepted ("--work 3"); an option given twice keeps
// its last occurrence, lists included. A parse never prints and never ends the process: it
// returns the values, or the exit status and the texts that the program should print
//   help:   the help text for standard output, status 0;
//   error:  "usage: ..." and "<prog>: error: <message>" for standard error, status 2.
// Help and usage follow argparse's layout: the usage line wrapped under the program name, the
// description, and an "options:" section with each option's help wrapped at column 24..78.
//
// A parser is immutable once its options are added; `parse` is const and may run on any
// thread.
#ifndef VELTRIX_TESTER_CORE_ARG_PARSER_H_
#define VELTRIX_TESTER_CORE_ARG_PARSER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace veltrix_tester::arg_parser {

// A parsed value: none, a flag, an integer, a real, a text or a list of texts.
using Value =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>>;

// Thrown by a custom conversion to reject a value with its own message; the parser reports
// "argument --opt: <message>". Any other exception from a conversion is reported as
// "argument --opt: invalid <type_name> value: '<text>'".
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind {
  kText,     // one value, kept as text
  kReal,     // one value, a decimal real ("1.5", "-2e3", "inf", "nan"; blanks around allowed)
  kInteger,  // one value, a decimal 64-bit integer (optional sign, blanks around allowed)
  kCustom,   // one value, converted by `convert`
  kList,     // one or more values, kept as texts
  kFlag,     // no value; presence gives true
};

struct Option {
  std::string name;  // the long option, "--data-dir"
  Kind kind = Kind::kText;
  std::string help;
  // The destination; by default the name without "--", "-" turned into "_".
  std::string dest = {};
  // The value's name in usage and help; by default the destination in upper case, or the
  // choices as "{a,b}".
  std::string metavar = {};
  // Allowed values (compared exactly, after conversion of the text); empty = any.
  std::vector<std::string> choices = {};
  bool required = false;
  // The value when the option is absent (a flag's default is false).
  Value default_value = {};
  // For Kind::kCustom: turns the text into a value.
  std::function<Value(const std::string&)> convert = {};
  // For Kind::kCustom: the conversion's name in "invalid <name> value" messages.
  std::string type_name = "value";
};

// The values of a successful parse, by destination; every option has one (its default when
// absent).
class Values {
 public:
  const Value& at(const std::string& dest) const;  // throws std::out_of_range
  bool has(const std::string& dest) const { return values_.count(dest) != 0; }
  // Typed views; each throws std::bad_variant_access when the value has another type.
  std::optional<std::string> text(const std::string& dest) const;
  std::optional<std::int64_t> integer(const std::string& dest) const;
  std::optional<double> real(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<std::vector<std::string>> list(const std::string& dest) const;

  void set(const std::string& dest, Value value) { values_[dest] = std::move(value); }

 private:
  std::map<std::string, Value> values_;
};

// The outcome of one parse.
struct ParseResult {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  int exit_status = 0;          // 0 for kOk and kHelp, 2 for kError
  std::string standard_output;  // the help text (kHelp)
  std::string standard_error;   // usage and error line (kError)
  std::string error_message;    // the message alone (kError), e.g. "argument --mode: ..."
  Values values;                // kOk only

  bool ok() const { return status == Status::kOk; }
};

class ArgumentParser {
 public:
  // `prog` is the program name shown in usage and errors.
  ArgumentParser(std::string prog, std::string description);

  // Adds an option, in help order. Throws std::invalid_argument for a name that does not
  // start with "--" or is already taken.
  void add_option(Option option);

  // Parses the arguments that follow the program name.
  ParseResult parse(const std::vector<std::string>& args) const;

  // "usage: prog [-h] ...\n", wrapped.
  std::string format_usage() const;
  // The whole help text, ending in one line feed.
  std::string format_help() const;

 private:
  std::string invocation(const Option& option) const;
  std::string usage_part(const Option& option) const;
  std::string metavar_of(const Option& option) const;
  ParseResult error(const std::string& message) const;

  std::string prog_;
  std::string description_;
  std::vector<Option> options_;
};

// Word-wraps a text at blanks into lines of at most `width` characters (code points); runs of
// white space count as one blank and a word longer than `width` is split. Exposed for tests.
std::vector<std::string> wrap(const std::string& text, std::size_t width);

}  // namespace veltrix_tester::arg_parser

#endif  // VELTRIX_TESTER_CORE_ARG_PARSER_H_

/*
 * Implements the option parser declared in arg_parser.h. add_option checks each Option and stores
 * it in help order, and format_usage and format_help lay out text within 78 columns. parse works
 * in two passes. The first classifies every word as a value, an option or "--", resolves
 * long-option prefixes and rejects ambiguous ones at once. The second walks the tokens, consumes
 * each option's values and converts them, and collects everything else as extras. Every failure
 * returns through `error`, which adds the usage and exit status 2. A parse touches only the const
 * option list and function-local static regexes.
 */
#include "veltrix_tester/core/arg_parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <stdexcept>

#include "veltrix_tester/core/text.h"

namespace veltrix_tester::arg_parser {
namespace {

// Layout of the help text: 80 columns less a margin of 2, help starting at column 24 at most.
constexpr std::size_t kWidth = 78;
// An invocation wider than this column minus the indents puts its help on the next line.
constexpr std::size_t kMaxHelpPosition = 24;
constexpr std::size_t kSectionIndent = 2;
constexpr std::string_view kHelpText = "show this help message and exit";

// Widths are counted in code points, so non-ASCII text aligns by characters, not bytes.
std::size_t width_of(std::string_view value) { return text::code_point_count(value); }

// Only ASCII letters change; it forms the default metavar, so "data_dir" becomes "DATA_DIR".
std::string upper_ascii(std::string value) {
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value;
}

// Lets " 3 " parse as the integer 3.
std::string_view trim_ascii_blanks(std::string_view value) {
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return value;
}

std::optional<double> to_real(const std::string& raw) {
  // Only decimal forms and inf/infinity/nan (any case) match. strtod's hexadecimal forms, such as
  // "0x10", and an incomplete exponent, such as "1e", are rejected, so strtod always consumes the
  // whole text. "1e999" comes back from strtod as infinity.
  static const std::regex kReal(R"([+-]?((\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan))",
                                std::regex::icase);
  const std::string value(trim_ascii_blanks(raw));
  if (!std::regex_match(value, kReal)) return std::nullopt;
  errno = 0;
  return std::strtod(value.c_str(), nullptr);
}

// Example: "9223372036854775808" matches the regex but sets ERANGE, so it is reported as an
// invalid int value.
std::optional<std::int64_t> to_integer(const std::string& raw) {
  static const std::regex kInteger(R"([+-]?\d+)");
  const std::string value(trim_ascii_blanks(raw));
  if (!std::regex_match(value, kInteger)) return std::nullopt;
  errno = 0;
  const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(parsed);
}

// Forms the list after "choose from": each choice through quoted_literal, joined with ", ".
std::string choices_text(const std::vector<std::string>& choices) {
  std::vector<std::string> quoted;
  for (const auto& choice : choices) quoted.push_back(text::quoted_literal(choice));
  return text::join(quoted, ", ");
}

// How the command line's words are read before any is consumed.
struct Token {
  // kValue is the default, so words after "--", plain words and negative-number look-alikes all
  // stay values.
  enum class Type { kValue, kOption, kDoubleDash } type = Type::kValue;
  // With `help` true the token is -h/--help and `option` stays nullptr.
  const Option* option = nullptr;  // nullptr with kOption and `help` false: unknown option
  bool help = false;
  // The text after the first '=' of "--opt=value"; it may be empty.
  std::optional<std::string> explicit_value;
};

}  // namespace

// std::map::at throws std::out_of_range for a destination no option has.
const Value& Values::at(const std::string& dest) const { return values_.at(dest); }

std::optional<std::string> Values::text(const std::string& dest) const {
  const Value& value = at(dest);
  // monostate means the option was absent and has no default.
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(value);
}

std::optional<std::int64_t> Values::integer(const std::string& dest) const {
  const Value& value = at(dest);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::int64_t>(value);
}

std::optional<double> Values::real(const std::string& dest) const {
  const Value& value = at(dest);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<double>(value);
}

// There is no monostate check here: add_option gives every flag a bool default, so a flag's
// destination always holds a bool.
bool Values::flag(const std::string& dest) const { return std::get<bool>(at(dest)); }

std::optional<std::vector<std::string>> Values::list(const std::string& dest) const {
  const Value& value = at(dest);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::vector<std::string>>(value);
}

// Works in two phases. First the text is split into words at ASCII white space, then words are
// packed greedily. Example at width 10: "alpha beta gamma" gives "alpha beta" (exactly 10) and
// "gamma". Empty or all-blank text gives no lines.
std::vector<std::string> wrap(const std::string& value, std::size_t width) {
  std::vector<std::string> words;
  std::string word;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  for (std::string& next : words) {
    std::size_t next_width = width_of(next);
    // The first word of a line is never preceded by a space.
    if (!line.empty() && line_width + 1 + next_width <= width) {
      line += ' ';
      line += next;
      line_width += 1 + next_width;
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    line_width = 0;
    std::string_view rest = next;
    // A word wider than `width` is split into `width`-code-point pieces, each on its own line. The
    // remainder starts the next line and later words may join it: at width 5, "abcdefghijkl x"
    // gives "abcde", "fghij", "kl x". The width > 0 guard stops an endless loop at width 0.
    while (width > 0 && next_width > width) {
      const std::string_view piece = text::code_point_prefix(rest, width);
      lines.emplace_back(piece);
      rest.remove_prefix(piece.size());
      next_width -= width;
    }
    line = std::string(rest);
    line_width = next_width;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {}

void ArgumentParser::add_option(Option option) {
  // A name must be "--" plus at least one character.
  if (option.name.size() < 3 || option.name.compare(0, 2, "--") != 0) {
    throw std::invalid_argument("option names start with --: " + option.name);
  }
  if (option.name == "--help") throw std::invalid_argument("--help is the parser's own");
  if (option.dest.empty()) {
    // Example: "--data-dir" gets the destination "data_dir".
    option.dest = option.name.substr(2);
    for (char& c : option.dest) {
      if (c == '-') c = '_';
    }
  }
  for (const Option& existing : options_) {
    // A shared destination is rejected as well as a shared name, because Values keys by
    // destination and one option would overwrite the other.
    if (existing.name == option.name || existing.dest == option.dest) {
      throw std::invalid_argument("option defined twice: " + option.name);
    }
  }
  // A flag with a default of any other type falls back to false; a bool default, even true, is
  // kept.
  if (option.kind == Kind::kFlag && !std::holds_alternative<bool>(option.default_value)) {
    option.default_value = false;
  }
  // Without this check, parse would call an empty std::function.
  if (option.kind == Kind::kCustom && !option.convert) {
    throw std::invalid_argument("custom option without a conversion: " + option.name);
  }
  options_.push_back(std::move(option));
}

// The explicit metavar wins, then the choices as "{a,b}", then the upper-cased destination.
std::string ArgumentParser::metavar_of(const Option& option) const {
  if (!option.metavar.empty()) return option.metavar;
  if (!option.choices.empty()) {
    // Appended rather than `"{" + ...`, which GCC 12 at -O3 flags with a false
    // -Wstringop-overflow (an insert at the front of a temporary string).
    std::string choices = "{";
    choices += text::join(option.choices, ",");
    choices += '}';
    return choices;
  }
  return upper_ascii(option.dest);
}

std::string ArgumentParser::invocation(const Option& option) const {
  switch (option.kind) {
    case Kind::kFlag:
      return option.name;
    // Example: a list option with destination "models" shows as "--models MODELS [MODELS ...]".
    case Kind::kList: {
      const std::string metavar = metavar_of(option);
      return option.name + " " + metavar + " [" + metavar + " ...]";
    }
    default:
      return option.name + " " + metavar_of(option);
  }
}

std::string ArgumentParser::usage_part(const Option& option) const {
  const std::string part = invocation(option);
  // Optional options are bracketed; required ones are shown bare.
  return option.required ? part : "[" + part + "]";
}

std::string ArgumentParser::format_usage() const {
  const std::string prefix = "usage: ";
  std::string full = prog_ + " [-h]";
  std::string optionals = "[-h]";
  for (const Option& option : options_) {
    const std::string part = usage_part(option);
    full += ' ';
    full += part;
    optionals += ' ';
    optionals += part;
  }
  if (width_of(prefix) + width_of(full) <= kWidth) return prefix + full + "\n";

  // Too long: one part per option (a required option's words may part), wrapped under the
  // program name.
  static const std::regex kPart(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
  // kPart keeps a bracketed option whole and splits everything else into words. The lazy ".*?"
  // stops at the first run of "]" that is followed by a blank or the end, so the nested "[MODELS
  // ...]]" closes together with its outer bracket.
  std::vector<std::string> parts = {prog_};
  for (std::sregex_iterator it(optionals.begin(), optionals.end(), kPart), end; it != end; ++it) {
    parts.push_back(it->str());
  }
  const std::size_t indent_width = width_of(prefix) + width_of(prog_) + 1;
  const std::string indent(indent_width, ' ');
  std::vector<std::string> lines;
  std::string line;
  // Each part adds its width plus one for the separating space, so the start value minus one puts
  // the first part right after "usage: ". Continuation lines use indent_width - 1 the same way,
  // aligning under the first option; for "veltrix-tester" the indent is 7 + 14 + 1 = 22.
  std::size_t line_width = width_of(prefix) - 1;
  for (const std::string& part : parts) {
    const std::size_t part_width = width_of(part);
    // The break needs a non-empty line, so a part wider than the line stays alone instead of
    // producing an empty line.
    if (line_width + 1 + part_width > kWidth && !line.empty()) {
      lines.push_back(line);
      line.clear();
      line_width = indent_width - 1;
    }
    if (!line.empty()) line += ' ';
    line += part;
    line_width += part_width + 1;
  }
  if (!line.empty()) lines.push_back(line);
  // lines is never empty, since parts always starts with the program name.
  std::string usage = prefix + lines.front() + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) usage += indent + lines[i] + "\n";
  return usage;
}

std::string ArgumentParser::format_help() const {
  std::string help = format_usage() + "\n";
  if (!description_.empty()) {
    for (const std::string& line : wrap(description_, kWidth)) help += line + "\n";
    help += "\n";
  }
  help += "options:\n";

  struct Item {
    std::string invocation;
    std::string help;
  };
  // The parser's own -h/--help always comes first.
  std::vector<Item> items = {{"-h, --help", std::string(kHelpText)}};
  for (const Option& option : options_) items.push_back({invocation(option), option.help});
  std::size_t longest = 0;
  for (const Item& item : items) {
    longest = std::max(longest, width_of(item.invocation) + kSectionIndent);
  }
  // The help column is the widest invocation plus the indent plus 2, capped at 24. Example: a
  // 30-wide invocation gives column 24 and a help width of 78 - 24 = 54; 11 is the floor.
  // action_width (here 20) is the widest invocation that still shares its line with the help.
  const std::size_t help_position = std::min(longest + 2, kMaxHelpPosition);
  const std::size_t help_width = std::max<std::size_t>(kWidth - help_position, 11);
  const std::size_t action_width = help_position - kSectionIndent - 2;

  for (const Item& item : items) {
    const std::string lead(kSectionIndent, ' ');
    const std::vector<std::string> lines = wrap(item.help, help_width);
    const std::size_t invocation_width = width_of(item.invocation);
    // An option with empty help prints its invocation alone.
    if (lines.empty()) {
      help += lead + item.invocation + "\n";
      continue;
    }
    std::size_t first = 0;
    if (invocation_width <= action_width) {
      // The padding brings the help to exactly help_position: 2 + invocation + (action_width -
      // invocation + 2) = action_width + 4.
      help += lead + item.invocation + std::string(action_width - invocation_width + 2, ' ') +
              lines[0] + "\n";
      first = 1;
    } else {
      help += lead + item.invocation + "\n";
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
      help += std::string(help_position, ' ') + lines[i] + "\n";
    }
  }
  return help;
}

ParseResult ArgumentParser::error(const std::string& message) const {
  ParseResult result;
  result.status = ParseResult::Status::kError;
  result.exit_status = 2;
  result.error_message = message;
  result.standard_error = format_usage() + prog_ + ": error: " + message + "\n";
  return result;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args) const {
  // First pass: tell options from values, the way argparse does.
  std::vector<Token> tokens(args.size());
  bool after_double_dash = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Token& token = tokens[i];
    // Every word after "--" stays a value, even one that starts with "-".
    if (after_double_dash) continue;
    if (arg == "--") {
      token.type = Token::Type::kDoubleDash;
      after_double_dash = true;
      continue;
    }
    // Empty words, words without a leading "-" and a lone "-" are values.
    if (arg.empty() || arg[0] != '-' || arg == "-") continue;

    // Splits at the first '=': "--timeout=5" gives head "--timeout" and explicit value "5".
    const std::size_t equals = arg.find('=');
    const std::string head = equals == std::string::npos ? arg : arg.substr(0, equals);
    std::optional<std::string> explicit_value;
    if (equals != std::string::npos) explicit_value = arg.substr(equals + 1);

    // Sets the token and reports a hit; "-h" is recognised only when spelled exactly.
    const auto exact = [&](const std::string& name) -> bool {
      if (name == "-h" || name == "--help") {
        token = {Token::Type::kOption, nullptr, true, explicit_value};
        return true;
      }
      for (const Option& option : options_) {
        if (option.name == name) {
          token = {Token::Type::kOption, &option, false, explicit_value};
          return true;
        }
      }
      return false;
    };
    if (exact(head)) continue;

    // Prefixes are tried only for "--" heads longer than two characters. "--work" resolves to
    // "--workers", while "--h" matches both "--help" and "--hmac-signature" and fails at once,
    // before anything is consumed.
    if (head.size() > 2 && head.compare(0, 2, "--") == 0) {
      std::vector<std::string> matches;
      if (std::string("--help").compare(0, head.size(), head) == 0) matches.push_back("--help");
      for (const Option& option : options_) {
        if (option.name.compare(0, head.size(), head) == 0) matches.push_back(option.name);
      }
      if (matches.size() > 1) {
        return error("ambiguous option: " + arg + " could match " + text::join(matches, ", "));
      }
      if (matches.size() == 1) {
        // Re-runs the exact lookup on the single match, keeping any explicit value.
        exact(matches.front());
        continue;
      }
    }
    static const std::regex kNegativeNumber(R"(-\d+|-\d*\.\d+)");
    // Words such as "-5" or "-.5", and any word containing a space, stay values, so "--limit -5"
    // works. Any other dash word becomes an unknown option and ends up among the extras.
    if (std::regex_match(arg, kNegativeNumber)) continue;
    if (arg.find(' ') != std::string::npos) continue;
    token = {Token::Type::kOption, nullptr, false, std::nullopt};  // unknown option
  }

  ParseResult result;
  // Defaults are seeded first, so every destination has an entry even when its option is absent.
  for (const Option& option : options_) result.values.set(option.dest, option.default_value);
  std::set<std::string> seen;
  std::vector<std::string> extras;

  // Converts one value text; returns the error message when it is rejected.
  const auto convert = [&](const Option& option, const std::string& raw,
                           Value& out) -> std::optional<std::string> {
    const std::string label = "argument " + option.name + ": ";
    // Choices are compared with the raw text, before any conversion.
    if (!option.choices.empty()) {
      bool allowed = false;
      for (const auto& choice : option.choices) allowed = allowed || choice == raw;
      if (!allowed) {
        return label + "invalid choice: " + text::quoted_literal(raw) + " (choose from " +
               choices_text(option.choices) + ")";
      }
    }
    switch (option.kind) {
      case Kind::kReal: {
        const auto real = to_real(raw);
        if (!real) return label + "invalid float value: " + text::quoted_literal(raw);
        out = *real;
        return std::nullopt;
      }
      case Kind::kInteger: {
        const auto integer = to_integer(raw);
        if (!integer) return label + "invalid int value: " + text::quoted_literal(raw);
        out = *integer;
        return std::nullopt;
      }
      case Kind::kCustom:
        try {
          out = option.convert(raw);
          return std::nullopt;
        } catch (const ArgumentTypeError& rejected) {
          return label + rejected.what();
        } catch (const std::exception&) {
          return label + "invalid " + option.type_name + " value: " + text::quoted_literal(raw);
        }
      // kText values, and each value of a list, are kept as given.
      default:
        out = raw;
        return std::nullopt;
    }
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const Token& token = tokens[i];
    // Words never consumed by an option, and unknown options, become extras. They are reported
    // only after the required check, so a missing required option is reported first.
    if (token.type != Token::Type::kOption || (token.option == nullptr && !token.help)) {
      extras.push_back(args[i]);
      ++i;
      continue;
    }
    ++i;
    // Help ends the parse on the spot: errors from earlier words have already returned, later ones
    // are never checked. "--help --limit x" prints help; "--limit x --help" is an error.
    if (token.help) {
      if (token.explicit_value) {
        return error("argument -h/--help: ignored explicit argument " +
                     text::quoted_literal(*token.explicit_value));
      }
      ParseResult help;
      help.status = ParseResult::Status::kHelp;
      help.exit_status = 0;
      help.standard_output = format_help();
      return help;
    }
    const Option& option = *token.option;
    const std::string label = "argument " + option.name + ": ";
    // A repeated option overwrites its value through `set`, so the last occurrence wins.
    seen.insert(option.dest);

    if (option.kind == Kind::kFlag) {
      if (token.explicit_value) {
        return error(label + "ignored explicit argument " +
                     text::quoted_literal(*token.explicit_value));
      }
      result.values.set(option.dest, true);
      continue;
    }

    std::vector<std::string> raw_values;
    // An explicit value is the only value, even for a list: "--models=a b" gives ["a"] and leaves
    // "b" as an extra.
    if (token.explicit_value) {
      raw_values.push_back(*token.explicit_value);
    } else if (option.kind == Kind::kList) {
      // A list takes consecutive values and stops at any option, "--" or unknown dash word.
      while (i < args.size() && tokens[i].type == Token::Type::kValue)
        raw_values.push_back(args[i++]);
      if (raw_values.empty()) return error(label + "expected at least one argument");
    } else {
      // "--limit --workers 2" fails here, while "--limit -5" passes because "-5" is a value.
      if (i >= args.size() || tokens[i].type != Token::Type::kValue) {
        return error(label + "expected one argument");
      }
      raw_values.push_back(args[i++]);
    }

    if (option.kind == Kind::kList) {
      // Each list item is checked, for choices for instance, but the raw texts are stored and the
      // converted value is thrown away.
      Value ignored;
      for (const std::string& raw : raw_values) {
        if (auto message = convert(option, raw, ignored)) return error(*message);
      }
      result.values.set(option.dest, raw_values);
      continue;
    }
    Value converted;
    if (auto message = convert(option, raw_values.front(), converted)) return error(*message);
    result.values.set(option.dest, std::move(converted));
  }

  // Missing options are named in the order they were added.
  std::vector<std::string> missing;
  for (const Option& option : options_) {
    if (option.required && seen.count(option.dest) == 0) missing.push_back(option.name);
  }
  if (!missing.empty()) {
    return error("the following arguments are required: " + text::join(missing, ", "));
  }
  if (!extras.empty()) return error("unrecognized arguments: " + text::join(extras, " "));
  return result;
}

}  // namespace veltrix_tester::arg_parser

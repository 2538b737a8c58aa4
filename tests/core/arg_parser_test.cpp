/*
 * Checks ArgumentParser, which takes option definitions through add_option and turns an argument
 * list into a ParseResult. The result holds typed values, a status, an exit status and the texts
 * meant for standard output and standard error. Every test builds a fresh parser with
 * sample_parser, which has one option of each Kind, and parses through run. Values are read back
 * per kind under the option name without leading dashes, with inner dashes turned into
 * underscores. Errors and help are reported inside the result, not by ending the process, so tests
 * can compare their full texts.
 */
#include "veltrix_tester/core/arg_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::arg_parser {
namespace {

// A small parser that has one option of every kind.
ArgumentParser sample_parser() {
  // --path is the only required option. --count, --even and --items-extra have no default, so they
  // read back as nullopt when absent.
  ArgumentParser parser("prog", "A sample tool.");
  parser.add_option({.name = "--color",
                     .kind = Kind::kText,
                     .help = "Colour to use.",
                     .choices = {"red", "green"},
                     .default_value = std::string("red")});
  parser.add_option({.name = "--path", .kind = Kind::kText, .help = "Where.", .required = true});
  parser.add_option(
      {.name = "--ratio", .kind = Kind::kReal, .help = "A ratio.", .default_value = 1.5});
  parser.add_option({.name = "--count", .kind = Kind::kInteger, .help = "How many."});
  parser.add_option({.name = "--even",
                     .kind = Kind::kCustom,
                     .help = "An even number.",
                     .convert = [](const std::string& text) -> Value {
                       const long value = std::stol(text);  // throws on non-numbers
                       // An ArgumentTypeError message is reported as it stands after "argument
                       // --even: ". The std::stol exception for "four" instead gives the generic
                       // "invalid even value" text, built from type_name, as the Errors test
                       // shows.
                       if (value % 2 != 0) throw ArgumentTypeError("odd: " + text);
                       return std::int64_t{value};
                     },
                     .type_name = "even"});
  parser.add_option({.name = "--items",
                     .kind = Kind::kList,
                     .help = "Items.",
                     .metavar = "ITEM",
                     .default_value = std::vector<std::string>{"d1", "d2"}});
  parser.add_option({.name = "--items-extra", .kind = Kind::kList, .help = "More items."});
  parser.add_option({.name = "--quiet", .kind = Kind::kFlag, .help = "Say less."});
  return parser;
}

// Each call parses with a fresh parser, so nothing carries over between cases.
ParseResult run(const std::vector<std::string>& args) { return sample_parser().parse(args); }

TEST(ArgParserTest, DefaultsWhenAbsent) {
  // A list default comes back whole, and an absent flag reads false. On success nothing is written
  // to either stream.
  const ParseResult result = run({"--path", "p"});
  ASSERT_TRUE(result.ok()) << result.standard_error;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.values.text("color"), "red");
  EXPECT_EQ(result.values.text("path"), "p");
  EXPECT_EQ(result.values.real("ratio"), 1.5);
  EXPECT_EQ(result.values.integer("count"), std::nullopt);
  EXPECT_EQ(result.values.integer("even"), std::nullopt);
  EXPECT_EQ(result.values.list("items"), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(result.values.list("items_extra"), std::nullopt);
  EXPECT_FALSE(result.values.flag("quiet"));
  EXPECT_TRUE(result.standard_output.empty());
  EXPECT_TRUE(result.standard_error.empty());
}

TEST(ArgParserTest, ValuesOfEveryKind) {
  // The value is the text after the first "=", so "--path=/x=y" gives "/x=y". A real may carry
  // blanks around it, and a list takes each following argument until the next option.
  const ParseResult result =
      run({"--color", "green", "--path=/x=y", "--ratio", " -2.5e1 ", "--count", "-7", "--even", "4",
           "--items", "a", "b", "c", "--quiet", "--items-extra=z"});
  ASSERT_TRUE(result.ok()) << result.standard_error;
  EXPECT_EQ(result.values.text("color"), "green");
  EXPECT_EQ(result.values.text("path"), "/x=y");
  EXPECT_EQ(result.values.real("ratio"), -25.0);
  EXPECT_EQ(result.values.integer("count"), -7);
  EXPECT_EQ(result.values.integer("even"), 4);
  EXPECT_EQ(result.values.list("items"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.values.list("items_extra"), (std::vector<std::string>{"z"}));
  EXPECT_TRUE(result.values.flag("quiet"));
}

// A repeated list option replaces the earlier list instead of adding to it, so --items ends as
// {"c"}.
TEST(ArgParserTest, LastOccurrenceWinsAlsoForLists) {
  const ParseResult result = run({"--path", "1", "--items", "a", "b", "--color", "green", "--path",
                                  "2", "--items", "c", "--color", "red"});
  ASSERT_TRUE(result.ok()) << result.standard_error;
  EXPECT_EQ(result.values.text("path"), "2");
  EXPECT_EQ(result.values.text("color"), "red");
  EXPECT_EQ(result.values.list("items"), (std::vector<std::string>{"c"}));
}

TEST(ArgParserTest, PrefixesAndSpecialValues) {
  // A unique prefix selects an option ("--pa", "--quie", "--rat"). Arguments that look like
  // negative numbers, and the empty text, are taken as values, so --items-extra collects all
  // three.
  const ParseResult result = run({"--pa", "p", "--quie", "--rat=0.25", "--count", "-3", "--items-e",
                                  "-1", "-.5", "", "--items", "x"});
  ASSERT_TRUE(result.ok()) << result.standard_error;
  EXPECT_EQ(result.values.text("path"), "p");
  EXPECT_TRUE(result.values.flag("quiet"));
  EXPECT_EQ(result.values.real("ratio"), 0.25);
  EXPECT_EQ(result.values.integer("count"), -3);
  // Negative numbers and the empty text are values, not options.
  EXPECT_EQ(result.values.list("items_extra"), (std::vector<std::string>{"-1", "-.5", ""}));
  // An exact name wins over the longer option it is a prefix of.
  EXPECT_EQ(result.values.list("items"), (std::vector<std::string>{"x"}));
}

TEST(ArgParserTest, RealAndIntegerForms) {
  // Reals accept a sign, a leading ".", exponents, and infinity spelled inf or Infinity. They
  // refuse hexadecimal, a decimal comma, a second point and the empty text. A refused value makes
  // the whole parse fail.
  const std::pair<std::string, std::optional<double>> reals[] = {
      {"1", 1.0},         {"+.5", 0.5},           {"1e3", 1000.0},         {"-0.0", -0.0},
      {"inf", HUGE_VAL},  {"Infinity", HUGE_VAL}, {"1.2.3", std::nullopt}, {"0x10", std::nullopt},
      {"", std::nullopt}, {"1,5", std::nullopt}};
  for (const auto& [text, expected] : reals) {
    const ParseResult result = run({"--path", "p", "--ratio=" + text});
    ASSERT_EQ(result.ok(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(result.values.real("ratio"), *expected) << text;
    }
  }
  // Integers are trimmed and may carry "+" or leading zeros. The lowest int64 value parses, one
  // above the highest is refused, and "1.0" is not an integer.
  const std::pair<std::string, std::optional<std::int64_t>> integers[] = {
      {"0", 0},
      {"+12", 12},
      {" 007 ", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"ten", std::nullopt}};
  for (const auto& [text, expected] : integers) {
    const ParseResult result = run({"--path", "p", "--count=" + text});
    ASSERT_EQ(result.ok(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(result.values.integer("count"), *expected) << text;
    }
  }
}

TEST(ArgParserTest, Errors) {
  // Each case here gives exit status 2, with the usage text, "prog: error: " and the message on
  // standard error. The missing-required error wins even over an unknown option, as {"--bogus"}
  // shows. Choices match case-sensitively. An option after a one-value option counts as a missing
  // value, "--" is not a separator, and a flag or help given "=value" is refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the following arguments are required: --path"},
      {{"--color", "blue", "--path", "p"},
       "argument --color: invalid choice: 'blue' (choose from 'red', 'green')"},
      {{"--path", "p", "--color", "Red"},
       "argument --color: invalid choice: 'Red' (choose from 'red', 'green')"},
      {{"--path", "p", "--ratio", "x"}, "argument --ratio: invalid float value: 'x'"},
      {{"--path", "p", "--count", "1.5"}, "argument --count: invalid int value: '1.5'"},
      {{"--path", "p", "--even", "3"}, "argument --even: odd: 3"},
      {{"--path", "p", "--even", "four"}, "argument --even: invalid even value: 'four'"},
      {{"--path"}, "argument --path: expected one argument"},
      {{"--path", "--quiet"}, "argument --path: expected one argument"},
      {{"--path", "-x"}, "argument --path: expected one argument"},
      {{"--path", "p", "--items"}, "argument --items: expected at least one argument"},
      {{"--path", "p", "--items", "--quiet"}, "argument --items: expected at least one argument"},
      {{"--path", "p", "--quiet=yes"}, "argument --quiet: ignored explicit argument 'yes'"},
      {{"--path", "p", "--bogus", "1", "stray"}, "unrecognized arguments: --bogus 1 stray"},
      {{"--path", "p", "-x"}, "unrecognized arguments: -x"},
      {{"--path", "p", "--", "--quiet"}, "unrecognized arguments: -- --quiet"},
      {{"--bogus"}, "the following arguments are required: --path"},
      {{"--path", "p", "--it", "a"}, "ambiguous option: --it could match --items, --items-extra"},
      {{"--path", "p", "--c=1"}, "ambiguous option: --c=1 could match --color, --count"},
      {{"--path", "p", "--help=1"}, "argument -h/--help: ignored explicit argument '1'"},
  };
  for (const auto& [args, message] : cases) {
    const ParseResult result = run(args);
    EXPECT_EQ(result.status, ParseResult::Status::kError) << message;
    EXPECT_EQ(result.exit_status, 2) << message;
    EXPECT_EQ(result.error_message, message);
    EXPECT_EQ(result.standard_error,
              sample_parser().format_usage() + "prog: error: " + message + "\n");
    EXPECT_TRUE(result.standard_output.empty());
  }
}

TEST(ArgParserTest, HelpEndsTheParseWhereItStands) {
  // Help is answered as soon as -h, --help or a prefix of it is reached. Unknown arguments before
  // it and anything after it, even an invalid choice, are ignored. The help text goes to standard
  // output with exit status 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--help"},
                                             {"--he"},
                                             {"--bogus", "-h"},
                                             {"--path", "p", "-h", "--color", "blue"}}) {
    const ParseResult result = run(args);
    EXPECT_EQ(result.status, ParseResult::Status::kHelp) << args.back();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, sample_parser().format_help());
    EXPECT_TRUE(result.standard_error.empty());
  }
  // An error met before the help option still wins.
  EXPECT_EQ(run({"--color", "blue", "-h"}).exit_status, 2);
}

TEST(ArgParserTest, HelpLayout) {
  // Usage lines wrap, with continuation lines lined up after "usage: prog ". Help texts start at a
  // common column, and an entry too long to leave room puts its help on the next line at that
  // column. Choices show in braces, and the metavar defaults to the upper-cased name with
  // underscores. A list shows one item plus an optional repeat, and only the required --path has
  // no brackets.
  EXPECT_EQ(sample_parser().format_help(),
            "usage: prog [-h] [--color {red,green}] --path PATH [--ratio RATIO]\n"
            "            [--count COUNT] [--even EVEN] [--items ITEM [ITEM ...]]\n"
            "            [--items-extra ITEMS_EXTRA [ITEMS_EXTRA ...]] [--quiet]\n"
            "\n"
            "A sample tool.\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --color {red,green}   Colour to use.\n"
            "  --path PATH           Where.\n"
            "  --ratio RATIO         A ratio.\n"
            "  --count COUNT         How many.\n"
            "  --even EVEN           An even number.\n"
            "  --items ITEM [ITEM ...]\n"
            "                        Items.\n"
            "  --items-extra ITEMS_EXTRA [ITEMS_EXTRA ...]\n"
            "                        More items.\n"
            "  --quiet               Say less.\n");
}

TEST(ArgParserTest, ShortUsageStaysOnOneLineAndLongHelpWraps) {
  // The help column follows the longest entry, so with only -h and --x it sits 14 characters in.
  // The help text is wrapped by words, and its line break becomes an ordinary space.
  ArgumentParser parser("tool", "");
  parser.add_option({.name = "--x",
                     .kind = Kind::kFlag,
                     .help = std::string(30, 'a') + " " + std::string(30, 'b') + "   " +
                             std::string(10, 'c') + "\n é"});
  EXPECT_EQ(parser.format_usage(), "usage: tool [-h] [--x]\n");
  EXPECT_EQ(parser.format_help(),
            "usage: tool [-h] [--x]\n\noptions:\n"
            "  -h, --help  show this help message and exit\n"
            "  --x         " +
                std::string(30, 'a') + " " + std::string(30, 'b') + "\n" + std::string(14, ' ') +
                std::string(10, 'c') + " é\n");
}

TEST(ArgParserTest, Wrap) {
  // Runs of blanks, tabs and line breaks act as one separator and are trimmed at both ends. A word
  // longer than the width is cut into pieces of that width, and text with no words gives no lines.
  EXPECT_EQ(wrap("  one   two\tthree \n four ", 9),
            (std::vector<std::string>{"one two", "three", "four"}));
  EXPECT_EQ(wrap("abcdefghij xy", 4), (std::vector<std::string>{"abcd", "efgh", "ij", "xy"}));
  // Widths count characters, not bytes.
  EXPECT_EQ(wrap("ééé ééé", 7), (std::vector<std::string>{"ééé ééé"}));
  EXPECT_TRUE(wrap(" \n ", 10).empty());
}

TEST(ArgParserTest, RejectsBadDefinitions) {
  // An option name must start with "--", and --help is kept for the built-in help option. A
  // kCustom option needs a converter, and a name may be added only once. Breaking any rule throws
  // std::invalid_argument when the option is defined.
  ArgumentParser parser("p", "");
  EXPECT_THROW(parser.add_option({.name = "-x"}), std::invalid_argument);
  EXPECT_THROW(parser.add_option({.name = "--help"}), std::invalid_argument);
  EXPECT_THROW(parser.add_option({.name = "--c", .kind = Kind::kCustom}), std::invalid_argument);
  parser.add_option({.name = "--a"});
  EXPECT_THROW(parser.add_option({.name = "--a"}), std::invalid_argument);
}

}  // namespace
}  // namespace veltrix_tester::arg_parser

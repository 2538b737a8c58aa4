/*
 * Tests the conductor's command-line parser: parse_args turns an argument list into a ParseOutcome
 * that holds either ParsedOptions or the text a run would print, plus its exit status. The helpers
 * wrap it for two kinds of case. parse_ok requires success, and expect_error requires a rejection
 * whose standard error matches the parser's usage text followed by exactly one error line. The
 * tests cover defaults, each option's field, choice lists, the worker-count check in
 * _positive_int, repeated options, prefix matching and the layout of the help text. The help-text
 * table is shared with HelpShowsEveryOption, which relies on its order and size.
 */
#include "veltrix_tester/conductor_options.h"

#include <gtest/gtest.h>

#include <regex>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::conductor {
namespace {

// The help text of every option, as the program must show it.
const std::vector<std::pair<std::string, std::string>>& expected_help_texts() {
  // Entries must follow the order in which the help prints the options, because
  // HelpShowsEveryOption requires each text to appear after the previous one. Texts are compared
  // after whitespace is collapsed, so they must match the help word for word but not its line
  // breaks or indentation.
  static const std::vector<std::pair<std::string, std::string>> kTexts =
      {
          {"--mode", R"txt(Execution mode (default: service))txt"},
          {"--client",
           R"txt(Client to test: 'all' (default) or the name of a subfolder under --data-dir. Local mode requires a registered network loader for the client; any client works in service mode.)txt"},
          {"--data-dir", R"txt(Diretório base com subpastas por client contendo CSVs de teste)txt"},
          {"--csv", R"txt(Path to a specific CSV file (overrides client-based lookup))txt"},
          {"--output-dir", R"txt(Directory for results and KPI reports)txt"},
          {"--timeout", R"txt(HTTP timeout in seconds (default: 60))txt"},
          {"--skip-tls-verify", R"txt(Disable TLS certificate verification)txt"},
          {"--limit", R"txt(Run only the first N test groups (by ID). Example: --limit 5)txt"},
          {"--workers",
           R"txt(Number of test groups to run concurrently (default: 1 = sequential). Interactions within each group remain sequential to preserve session state. Example: --workers 3)txt"},
          {"--veltrix-services-root",
           R"txt(Path para veltrix_services (necessário para modo local))txt"},
          {"--hmac-signature",
           R"txt(Gerar HMAC-SHA256 signature header dinamicamente. Formato: 'header_name:ENV_VAR_COM_SECRET'. Exemplo: --hmac-signature X-Signature:MY_HMAC_SECRET O valor da env var é usado como chave HMAC; o body JSON serializado é a mensagem.)txt"},
          {"--models",
           R"txt(Benchmark: list of models to test. Each model runs the full test suite independently. Format: 'model[:provider[:base_url:api_key]]'. In service mode, passes model_override in the HTTP payload. In local mode, reconfigures the AI provider for each model. Example: --models gpt-4.1 gpt-4o-mini gpt-5-mini)txt"},
          {"--dialect",
           R"txt(Halvorn prompt dialect adapter toggle for benchmarking. 'on' runs with provider-specific dialect transforms; 'off' runs without; 'both' runs the suite twice (labels: {model}-dialect-on and {model}-dialect-off) for comparison; 'auto' (default) delegates to the server/config default. LOCAL MODE: sets PROMPT_DIALECT_ENABLED env var (scoped via try/finally) before agents are loaded so instructions are baked with the chosen dialect. SERVICE MODE CAVEAT: the server currently only logs prompt_dialect_enabled in the payload, it does NOT rebuild agents per-request. Real service-mode A/B requires restarting the server with PROMPT_DIALECT_ENABLED in env.)txt"},
          {"--session-prefix",
           R"txt(Prefix user identity fields in the payload to isolate sessions. Which fields are prefixed is controlled by --session-prefix-fields. In benchmark mode (--models), auto-generates a prefix per model if not set. Example: --session-prefix bench-4o)txt"},
          {"--session-prefix-fields",
           R"txt(Dot-notation paths of payload fields to prefix for session isolation. Default: from.email from.aadObjectId from.id (Teams-style payload). Example for WhatsApp-style: --session-prefix-fields data.sender_phone Example for generic webhook: --session-prefix-fields user.email user.id)txt"},
          {"--service-client-id",
           R"txt(In service mode, append ?client_id=CLIENT_ID to the API URL. Required by Teams-style adapters that route by client_id. Example: --service-client-id acme)txt"},
          {"--tool-match-mode",
           R"txt(Tool-call matching mode for the validation layer. 'exact' (default) keeps the legacy behavior: LLM judge (Tester AI=TRUE) or exact string compare (FALSE), sensitive to call count/sequence. 'set' compares the DISTINCT tool-name sets deterministically: repeated calls of the same tool collapse (1 or 2 calls of query_data both match), while calling a wrong or extra tool still fails. A per-row Tool_match_mode CSV column overrides this flag.)txt"},
          {"--groundedness-shadow",
           R"txt(Path to the engine's groundedness_verdict shadow log (NDJSON, one JSON object per line) to join into the run's KPI as a measured per_bucket_groundedness block. The join key is session_id matched to the suite's session anchor (see --groundedness-session-field); --session-prefix prefixes are absorbed by suffix matching. The file is read AFTER the suite finishes — collect the engine shadow logs into it during the run. Missing file = loud warning, never a failure. With --models, the same NDJSON joins every model's KPI.)txt"},
          {"--groundedness-session-field",
           R"txt(Dot-path of the DATA_TEMPLATE field anchoring the session_id join for --groundedness-shadow (default: data.sender_phone).)txt"},
          {"--no-charts",
           R"txt(Skip auto-generating KPI charts at the end of the run. By default the per-run charts (pass rate, guardrail buckets, latency, tokens, ...) are written to <output-dir>/charts_*/ on every run.)txt"},

      };
  // The function-local static is built once, on the first call, and later calls return the same
  // vector by reference.
  return kTexts;
}

// Each run of whitespace, including the newline and indentation added when help text wraps,
// becomes a single space. For example, "a\n      b" becomes "a b", so a wrapped sentence can be
// found with one find call.
std::string collapse_blanks(const std::string& value) {
  return std::regex_replace(value, std::regex(R"(\s+)"), " ");
}

// Forwards to the vector overload of parse_args, so the tests pass only the arguments, with no
// program name.
ParseOutcome parse(std::vector<std::string> args) { return parse_args(args); }

// EXPECT_TRUE does not stop the test, so on failure the test keeps going with a
// default-constructed ParsedOptions. The parser's error text is attached to the failure message.
ParsedOptions parse_ok(std::vector<std::string> args) {
  const ParseOutcome outcome = parse(std::move(args));
  EXPECT_TRUE(outcome.options.has_value()) << outcome.standard_error;
  return outcome.options.value_or(ParsedOptions{});
}

// The first line of the usage text that every error repeats.
constexpr const char* kUsageStart =
    "usage: veltrix-tester [-h] [--mode {local,service,both,auto}] [--client NAME]\n";

// A rejected command line must give no options, exit status 2, nothing on standard output, and a
// standard error made of exactly the usage text plus one "veltrix-tester: error: " line. The full
// equality check leaves no room for extra lines.
void expect_error(const std::vector<std::string>& args, const std::string& message) {
  const ParseOutcome outcome = parse(args);
  EXPECT_FALSE(outcome.options.has_value()) << message;
  EXPECT_EQ(outcome.exit_status, 2) << message;
  EXPECT_TRUE(outcome.standard_output.empty()) << message;
  // rfind starting at position 0 can only match at index 0, so a result of 0 means standard error
  // begins with the usage line.
  EXPECT_EQ(outcome.standard_error.rfind(kUsageStart, 0), 0u) << outcome.standard_error;
  EXPECT_EQ(outcome.standard_error,
            option_parser().format_usage() + "veltrix-tester: error: " + message + "\n");
}

// --data-dir is the only required option, so this is the smallest accepted command line. Every
// other field here shows its default, including the fixed three-entry list of session-prefix
// fields and the 60-second timeout.
TEST(ConductorOptionsTest, OnlyDataDirGivesEveryDefault) {
  const ParseOutcome outcome = parse({"--data-dir", "data"});
  ASSERT_TRUE(outcome.options.has_value()) << outcome.standard_error;
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(outcome.standard_output.empty());
  EXPECT_TRUE(outcome.standard_error.empty());
  const ParsedOptions& o = *outcome.options;
  EXPECT_EQ(o.mode, "service");
  EXPECT_EQ(o.client, "all");
  EXPECT_EQ(o.data_dir, "data");
  EXPECT_EQ(o.csv, std::nullopt);
  EXPECT_EQ(o.output_dir, std::nullopt);
  EXPECT_EQ(o.timeout, 60.0);
  EXPECT_FALSE(o.skip_tls_verify);
  EXPECT_EQ(o.limit, std::nullopt);
  EXPECT_EQ(o.workers, 1);
  EXPECT_EQ(o.veltrix_services_root, std::nullopt);
  EXPECT_EQ(o.hmac_signature, std::nullopt);
  EXPECT_EQ(o.models, std::nullopt);
  EXPECT_EQ(o.dialect, "auto");
  EXPECT_EQ(o.session_prefix, std::nullopt);
  EXPECT_EQ(o.session_prefix_fields,
            (std::vector<std::string>{"from.email", "from.aadObjectId", "from.id"}));
  EXPECT_EQ(o.service_client_id, std::nullopt);
  EXPECT_EQ(o.tool_match_mode, "exact");
  EXPECT_EQ(o.groundedness_shadow, std::nullopt);
  EXPECT_EQ(o.groundedness_session_field, "data.sender_phone");
  EXPECT_FALSE(o.no_charts);
}

TEST(ConductorOptionsTest, EveryOptionReachesItsField) {
  const ParsedOptions o = parse_ok({"--mode",
                                    "both",
                                    "--client",
                                    "acme",
                                    "--data-dir",
                                    "d",
                                    "--csv",
                                    "c.csv",
                                    "--output-dir",
                                    "out",
                                    "--timeout",
                                    "0.5",
                                    "--skip-tls-verify",
                                    "--limit",
                                    "0",
                                    "--workers",
                                    "3",
                                    "--veltrix-services-root",
                                    "root",
                                    "--hmac-signature",
                                    "X-Sig:SIG_VAR",
                                    "--models",
                                    "gpt-4.1",
                                    "m:openai:http://h:k",
                                    "--dialect",
                                    "both",
                                    "--session-prefix",
                                    "bench",
                                    "--session-prefix-fields",
                                    "data.sender_phone",
                                    "--service-client-id",
                                    "cid",
                                    "--tool-match-mode",
                                    "set",
                                    "--groundedness-shadow",
                                    "shadow.ndjson",
                                    "--groundedness-session-field",
                                    "data.user.id",
                                    "--no-charts"});
  EXPECT_EQ(o.mode, "both");
  EXPECT_EQ(o.client, "acme");
  EXPECT_EQ(o.data_dir, "d");
  EXPECT_EQ(o.csv, "c.csv");
  EXPECT_EQ(o.output_dir, "out");
  EXPECT_EQ(o.timeout, 0.5);
  EXPECT_TRUE(o.skip_tls_verify);
  EXPECT_EQ(o.limit, 0);
  EXPECT_EQ(o.workers, 3);
  EXPECT_EQ(o.veltrix_services_root, "root");
  EXPECT_EQ(o.hmac_signature, "X-Sig:SIG_VAR");
  EXPECT_EQ(o.models, (std::vector<std::string>{"gpt-4.1", "m:openai:http://h:k"}));
  EXPECT_EQ(o.dialect, "both");
  EXPECT_EQ(o.session_prefix, "bench");
  EXPECT_EQ(o.session_prefix_fields, (std::vector<std::string>{"data.sender_phone"}));
  EXPECT_EQ(o.service_client_id, "cid");
  EXPECT_EQ(o.tool_match_mode, "set");
  EXPECT_EQ(o.groundedness_shadow, "shadow.ndjson");
  EXPECT_EQ(o.groundedness_session_field, "data.user.id");
  EXPECT_TRUE(o.no_charts);
}

// Each case pairs an option with its accepted values and with the choice list exactly as the error
// message quotes it, in declaration order and wrapped in single quotes.
TEST(ConductorOptionsTest, Choices) {
  struct Case {
    std::string option;
    std::vector<std::string> valid;
    std::string choices;
  };
  const Case cases[] = {
      {"--mode", {"local", "service", "both", "auto"}, "'local', 'service', 'both', 'auto'"},
      {"--dialect", {"on", "off", "both", "auto"}, "'on', 'off', 'both', 'auto'"},
      {"--tool-match-mode", {"exact", "set"}, "'exact', 'set'"},
  };
  for (const Case& c : cases) {
    for (const std::string& value : c.valid) {
      const ParseOutcome outcome = parse({"--data-dir", "d", c.option, value});
      ASSERT_TRUE(outcome.options.has_value()) << c.option << " " << value;
    }
    // Matching is exact and case-sensitive, so mixed case, an empty value and a leading space are
    // all rejected. The same bad values are tried on all three options because none of them is
    // valid for any.
    for (const std::string bad : {"LOCAL", "Exact", "ON", "", " on", "x"}) {
      expect_error({"--data-dir", "d", c.option, bad}, "argument " + c.option +
                                                           ": invalid choice: '" + bad +
                                                           "' (choose from " + c.choices + ")");
    }
  }
  // The loop above only checks that parsing succeeds; these lines confirm that the chosen value
  // lands in its field.
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--mode", "local"}).mode, "local");
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--dialect", "off"}).dialect, "off");
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--tool-match-mode", "set"}).tool_match_mode, "set");
}

TEST(ConductorOptionsTest, Workers) {
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--workers", "1"}).workers, 1);
  // The "--option=value" form is accepted, and leading zeros are parsed as decimal, so "007" gives
  // 7.
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--workers=007"}).workers, 7);
  expect_error({"--data-dir", "d", "--workers", "0"},
               "argument --workers: --workers must be >= 1, got 0");
  expect_error({"--data-dir", "d", "--workers", "-3"},
               "argument --workers: --workers must be >= 1, got -3");
  // The message shows the parsed number, not the raw text: "+000" is reported as "got 0".
  expect_error({"--data-dir", "d", "--workers", "+000"},
               "argument --workers: --workers must be >= 1, got 0");
  // Text that is not an integer fails inside the type function, and the parser then reports that
  // function's name, _positive_int, in its "invalid ... value" message.
  expect_error({"--data-dir", "d", "--workers", "two"},
               "argument --workers: invalid _positive_int value: 'two'");
  expect_error({"--data-dir", "d", "--workers", "1.0"},
               "argument --workers: invalid _positive_int value: '1.0'");
}

// Calls the type function directly. Surrounding blanks are ignored, as " 12 " shows, and the range
// error reports the parsed value, so "-0042" is shown as -42.
TEST(ConductorOptionsTest, PositiveInt) {
  EXPECT_EQ(_positive_int("5"), 5);
  EXPECT_EQ(_positive_int(" 12 "), 12);
  // try/catch is used instead of EXPECT_THROW so the message text can be checked too. FAIL() is
  // reached only if nothing was thrown.
  try {
    _positive_int("-0042");
    FAIL() << "no error";
  } catch (const arg_parser::ArgumentTypeError& error) {
    EXPECT_STREQ(error.what(), "--workers must be >= 1, got -42");
  }
  // Text that is not a number, empty text, and a 20-digit value are all reported as ValueError,
  // not ArgumentTypeError. The 20-digit value is beyond the range of a 64-bit integer (at most 19
  // digits).
  EXPECT_THROW(_positive_int("two"), ValueError);
  EXPECT_THROW(_positive_int(""), ValueError);
  EXPECT_THROW(_positive_int("99999999999999999999"), ValueError);
}

// When an option is repeated, its last occurrence wins. For options that take several values, a
// later list replaces the earlier one instead of adding to it: "--models a b" followed by
// "--models c" leaves only "c".
TEST(ConductorOptionsTest, RepeatedOptionsKeepTheLast) {
  const ParsedOptions o =
      parse_ok({"--data-dir", "first", "--models", "a", "b", "--mode", "local",
                "--session-prefix-fields", "x", "y", "--data-dir", "second", "--models", "c",
                "--mode", "auto", "--session-prefix-fields", "z"});
  EXPECT_EQ(o.data_dir, "second");
  EXPECT_EQ(o.models, (std::vector<std::string>{"c"}));
  EXPECT_EQ(o.mode, "auto");
  EXPECT_EQ(o.session_prefix_fields, (std::vector<std::string>{"z"}));
}

// No check is made here for empty paths, a negative limit or a negative timeout, and
// "--output-dir=" with nothing after the "=" yields an empty string.
TEST(ConductorOptionsTest, TextValuesAreKeptAsGiven) {
  const ParsedOptions o =
      parse_ok({"--data-dir", "d", "--csv", "", "--output-dir=", "--groundedness-shadow", "",
                "--veltrix-services-root", "", "--limit", "-1", "--timeout", "-2"});
  // Empty texts stay empty texts here; the entry turns them into "none".
  EXPECT_EQ(o.csv, "");
  EXPECT_EQ(o.output_dir, "");
  EXPECT_EQ(o.groundedness_shadow, "");
  EXPECT_EQ(o.veltrix_services_root, "");
  EXPECT_EQ(o.limit, -1);
  EXPECT_EQ(o.timeout, -2.0);
}

// The value only needs a colon somewhere: several colons or an empty part after the colon pass. An
// empty value is also accepted, so the check applies only to non-empty text.
TEST(ConductorOptionsTest, HmacSignatureNeedsAColon) {
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--hmac-signature", "A:B:C"}).hmac_signature, "A:B:C");
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--hmac-signature", "X-Test:"}).hmac_signature, "X-Test:");
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--hmac-signature", ""}).hmac_signature, "");
  const std::string message =
      "argument --hmac-signature: --hmac-signature must be HEADER:SECRET_ENV (a header name, "
      "':' and the name of the environment variable that holds the secret)";
  expect_error({"--data-dir", "d", "--hmac-signature", "X-Signature"}, message);
  // A secret given in place of the variable's name is never echoed.
  expect_error({"--data-dir", "d", "--hmac-signature=sk-live-0123456789"}, message);
  // The "=" form was checked above, so this repeats the check for the space-separated form by
  // searching the whole error text for the rejected value.
  EXPECT_EQ(parse({"--data-dir", "d", "--hmac-signature", "sk-live-0123456789"})
                .standard_error.find("sk-live"),
            std::string::npos);
}

// "-c x" reports both tokens as unrecognized. A following option is never taken as a value, so
// "--session-prefix-fields --no-charts" counts as no values. A flag given "=true" is rejected. An
// ambiguous prefix lists every matching option in the order they are defined.
TEST(ConductorOptionsTest, InvalidCommandLines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the following arguments are required: --data-dir"},
      {{"--mode", "local"}, "the following arguments are required: --data-dir"},
      {{"--data-dir", "d", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"--data-dir", "d", "extra"}, "unrecognized arguments: extra"},
      {{"--data-dir", "d", "-c", "x"}, "unrecognized arguments: -c x"},
      {{"--data-dir", "d", "--timeout", "soon"}, "argument --timeout: invalid float value: 'soon'"},
      {{"--data-dir", "d", "--limit", "1.5"}, "argument --limit: invalid int value: '1.5'"},
      {{"--data-dir", "d", "--limit", "five"}, "argument --limit: invalid int value: 'five'"},
      {{"--data-dir", "d", "--models"}, "argument --models: expected at least one argument"},
      {{"--data-dir", "d", "--session-prefix-fields", "--no-charts"},
       "argument --session-prefix-fields: expected at least one argument"},
      {{"--data-dir"}, "argument --data-dir: expected one argument"},
      {{"--data-dir", "d", "--mode"}, "argument --mode: expected one argument"},
      {{"--data-dir", "d", "--no-charts=true"},
       "argument --no-charts: ignored explicit argument 'true'"},
      {{"--data-dir", "d", "--s", "x"},
       "ambiguous option: --s could match --skip-tls-verify, --session-prefix, "
       "--session-prefix-fields, --service-client-id"},
  };
  for (const auto& [args, message] : cases) expect_error(args, message);
}

// Any prefix that matches exactly one option is accepted, including in the "=" form
// ("--tool=set"), and a flag can be shortened too ("--no-c").
TEST(ConductorOptionsTest, UnambiguousPrefixes) {
  const ParsedOptions o = parse_ok({"--data", "d", "--work", "2", "--no-c", "--tool=set"});
  EXPECT_EQ(o.data_dir, "d");
  EXPECT_EQ(o.workers, 2);
  EXPECT_TRUE(o.no_charts);
  EXPECT_EQ(o.tool_match_mode, "set");
  // "--session-prefix" is a whole option, not a prefix of "--session-prefix-fields".
  EXPECT_EQ(parse_ok({"--data-dir", "d", "--session-prefix", "p"}).session_prefix, "p");
}

// Both spellings print help to standard output, exit with status 0 and return no options, so
// callers must check exit_status as well as whether options were returned.
TEST(ConductorOptionsTest, HelpShowsEveryOption) {
  for (const std::string flag : {"-h", "--help"}) {
    const ParseOutcome outcome = parse({flag});
    EXPECT_FALSE(outcome.options.has_value());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.standard_error.empty());
    const std::string& help = outcome.standard_output;
    EXPECT_EQ(help.rfind(kUsageStart, 0), 0u);
    EXPECT_NE(help.find("\n\nVeltrix Tester — Automated test runner for Halvorn agents\n\n"),
              std::string::npos);
    EXPECT_NE(help.find("\noptions:\n  -h, --help            show this help message and exit\n"),
              std::string::npos);
    // previous starts at 0, so the first text must come after the start of the help, which always
    // holds since the usage comes first. Each later text must appear after the one before.
    const std::string flat = collapse_blanks(help);
    std::size_t previous = 0;
    for (const auto& [option, text] : expected_help_texts()) {
      // Spaces are added on both sides so that a text matches only as a whole run of words. After
      // collapsing, the line break that follows the final text also counts as a space.
      const std::size_t at = flat.find(" " + text + " ");
      EXPECT_NE(at, std::string::npos) << option;
      EXPECT_GT(at, previous) << option << " is out of order";
      previous = at;
    }
    // Checks that the table lists 20 options, so an option cannot be dropped from it by mistake.
    EXPECT_EQ(expected_help_texts().size(), 20u);
    // Value names as the usage shows them.
    for (const std::string shown :
         {"[--client NAME]", " --data-dir DATA_DIR ", "[--limit N]", "[--workers N(>=1)]",
          "[--hmac-signature HEADER:SECRET_ENV]", "[--models SPEC [SPEC ...]]",
          "[--session-prefix PREFIX]", "[--session-prefix-fields FIELD [FIELD ...]]",
          "[--service-client-id CLIENT_ID]", "[--groundedness-shadow NDJSON]",
          "[--groundedness-session-field DOT_PATH]", "[--no-charts]", "[--skip-tls-verify]",
          "[--dialect {on,off,both,auto}]", "[--tool-match-mode {exact,set}]",
          "[--timeout TIMEOUT]", "[--csv CSV]", "[--output-dir OUTPUT_DIR]",
          "[--veltrix-services-root VELTRIX_SERVICES_ROOT]"}) {
      // Value names are checked in the collapsed text, so a bracketed group that wraps across
      // lines still matches. --data-dir appears without brackets because it is required.
      EXPECT_NE(flat.find(shown), std::string::npos) << shown;
    }
    // No line is wider than 78 characters except an invocation that cannot be broken.
    std::size_t start = 0;
    while (start < help.size()) {
      const std::size_t end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      std::size_t width = 0;
      // Counts UTF-8 code points rather than bytes by skipping continuation bytes, the ones of the
      // form 10xxxxxx. For example, "—" is stored as E2 80 94: E2 counts as one, and 80 and 94 are
      // skipped.
      for (unsigned char c : line) width += (c & 0xC0) != 0x80 ? 1 : 0;
      EXPECT_LE(width, 78u) << line;
      start = end + 1;
    }
  }
}

// The argc/argv overload skips argv[0], so the program path is never reported as an unrecognized
// argument. With only argv[0], the required --data-dir is missing, which gives exit status 2.
TEST(ConductorOptionsTest, MainArgumentVector) {
  const char* argv[] = {"/usr/bin/veltrix-tester", "--data-dir", "d", "--workers", "4"};
  const ParseOutcome outcome = parse_args(5, argv);
  ASSERT_TRUE(outcome.options.has_value());
  EXPECT_EQ(outcome.options->data_dir, "d");
  EXPECT_EQ(outcome.options->workers, 4);
  const char* none[] = {"veltrix-tester"};
  EXPECT_EQ(parse_args(1, none).exit_status, 2);
}

}  // namespace
}  // namespace veltrix_tester::conductor

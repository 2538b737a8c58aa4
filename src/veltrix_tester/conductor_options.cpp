/*
 * Defines the conductor's command-line options and turns an argument list into a ParsedOptions
 * record. build_parser registers the options and takes their defaults from a default-constructed
 * ParsedOptions. option_parser keeps that parser in a function-local static, so every parse reuses
 * one instance. parse_args runs it and always copies the exit status and captured output into a
 * ParseOutcome. The typed fields are filled only when parsing succeeded, and custom converters
 * check --workers and --hmac-signature before their values reach the record.
 */
#include "veltrix_tester/conductor_options.h"

#include <cerrno>
#include <cstdlib>
#include <regex>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::conductor {
namespace {

using arg_parser::ArgumentTypeError;
using arg_parser::Kind;
using arg_parser::Option;

// --hmac-signature: HEADER:SECRET_ENV. The empty text is allowed (it means no signature). A
// rejected value is not repeated in the message: a user who passes the secret itself by
// mistake must not see it printed.
arg_parser::Value hmac_signature_value(const std::string& value) {
  // Only the presence of a ':' is checked. "X-Signature:MY_HMAC_SECRET" passes and
  // "MY_HMAC_SECRET" is rejected; the header and variable parts themselves are not inspected.
  if (!value.empty() && value.find(':') == std::string::npos) {
    throw ArgumentTypeError(
        "--hmac-signature must be HEADER:SECRET_ENV (a header name, ':' and the name of the "
        "environment variable that holds the secret)");
  }
  // The accepted text is returned whole, colon included, as the option's value.
  return value;
}

// parse_args dereferences a lookup only for options given a default_value or marked required here.
// If an option gains or loses one of those, the matching read in parse_args must change with it.
arg_parser::ArgumentParser build_parser() {
  arg_parser::ArgumentParser parser{std::string(PROGRAM_NAME), std::string(PROGRAM_DESCRIPTION)};
  // Reading defaults from a fresh ParsedOptions keeps the parser's default values equal to the
  // struct's own initial values, so the two cannot drift apart.
  const ParsedOptions defaults;
  parser.add_option({.name = "--mode",
                     .kind = Kind::kText,
                     .help = "Execution mode (default: service)",
                     .choices = {"local", "service", "both", "auto"},
                     .default_value = defaults.mode});
  parser.add_option(
      {.name = "--client",
       .kind = Kind::kText,
       .help = "Client to test: 'all' (default) or the name of a subfolder under --data-dir. "
               "Local mode requires a registered network loader for the client; any client "
               "works in service mode.",
       .metavar = "NAME",
       .default_value = defaults.client});
  // Required and without a default, so parse_args can dereference data_dir directly once parsing
  // has succeeded.
  parser.add_option({.name = "--data-dir",
                     .kind = Kind::kText,
                     .help = "Diretório base com subpastas por client contendo CSVs de teste",
                     .required = true});
  parser.add_option({.name = "--csv",
                     .kind = Kind::kText,
                     .help = "Path to a specific CSV file (overrides client-based lookup)"});
  parser.add_option({.name = "--output-dir",
                     .kind = Kind::kText,
                     .help = "Directory for results and KPI reports"});
  parser.add_option({.name = "--timeout",
                     .kind = Kind::kReal,
                     .help = "HTTP timeout in seconds (default: 60)",
                     .default_value = defaults.timeout});
  parser.add_option({.name = "--skip-tls-verify",
                     .kind = Kind::kFlag,
                     .help = "Disable TLS certificate verification"});
  // No default: when --limit is absent, whatever the integer lookup yields for a missing value is
  // copied unchanged into options.limit.
  parser.add_option({.name = "--limit",
                     .kind = Kind::kInteger,
                     .help = "Run only the first N test groups (by ID). Example: --limit 5",
                     .metavar = "N"});
  // Kind::kCustom hands the raw text to .convert instead of the parser's own integer handling.
  // That is what lets values below 1 be rejected with a specific message.
  parser.add_option(
      {.name = "--workers",
       .kind = Kind::kCustom,
       .help = "Number of test groups to run concurrently (default: 1 = sequential). "
               "Interactions within each group remain sequential to preserve session state. "
               "Example: --workers 3",
       .metavar = "N(>=1)",
       .default_value = defaults.workers,
       .convert = [](const std::string& value) -> arg_parser::Value {
         // The lambda adapts _positive_int, which returns std::int64_t, to the converter signature
         // that returns arg_parser::Value.
         return _positive_int(value);
       },
       .type_name = "_positive_int"});
  parser.add_option({.name = "--veltrix-services-root",
                     .kind = Kind::kText,
                     .help = "Path para veltrix_services (necessário para modo local)"});
  // hmac_signature_value already returns arg_parser::Value, so it is passed as the converter
  // without a wrapping lambda.
  parser.add_option(
      {.name = "--hmac-signature",
       .kind = Kind::kCustom,
       .help = "Gerar HMAC-SHA256 signature header dinamicamente. Formato: "
               "'header_name:ENV_VAR_COM_SECRET'. Exemplo: --hmac-signature "
               "X-Signature:MY_HMAC_SECRET O valor da env var é usado como chave HMAC; o body "
               "JSON serializado é a mensagem.",
       .metavar = "HEADER:SECRET_ENV",
       .convert = hmac_signature_value,
       .type_name = "hmac_signature"});
  // A list option without a default; parse_args copies its lookup without dereferencing, so an
  // absent --models stays distinguishable from a given one.
  parser.add_option(
      {.name = "--models",
       .kind = Kind::kList,
       .help = "Benchmark: list of models to test. Each model runs the full test suite "
               "independently. Format: 'model[:provider[:base_url:api_key]]'. In service mode, "
               "passes model_override in the HTTP payload. In local mode, reconfigures the AI "
               "provider for each model. Example: --models gpt-4.1 gpt-4o-mini gpt-5-mini",
       .metavar = "SPEC"});
  parser.add_option(
      {.name = "--dialect",
       .kind = Kind::kText,
       .help = "Halvorn prompt dialect adapter toggle for benchmarking. 'on' runs with "
               "provider-specific dialect transforms; 'off' runs without; 'both' runs the suite "
               "twice (labels: {model}-dialect-on and {model}-dialect-off) for comparison; "
               "'auto' (default) delegates to the server/config default. LOCAL MODE: sets "
               "PROMPT_DIALECT_ENABLED env var (scoped via try/finally) before agents are "
               "loaded so instructions are baked with the chosen dialect. SERVICE MODE CAVEAT: "
               "the server currently only logs prompt_dialect_enabled in the payload, it does "
               "NOT rebuild agents per-request. Real service-mode A/B requires restarting the "
               "server with PROMPT_DIALECT_ENABLED in env.",
       .choices = {"on", "off", "both", "auto"},
       .default_value = defaults.dialect});
  parser.add_option(
      {.name = "--session-prefix",
       .kind = Kind::kText,
       .help = "Prefix user identity fields in the payload to isolate sessions. Which fields "
               "are prefixed is controlled by --session-prefix-fields. In benchmark mode "
               "(--models), auto-generates a prefix per model if not set. Example: "
               "--session-prefix bench-4o",
       .metavar = "PREFIX"});
  // Unlike --models, this list has a default, so parse_args dereferences it and always gets a
  // field list.
  parser.add_option(
      {.name = "--session-prefix-fields",
       .kind = Kind::kList,
       .help = "Dot-notation paths of payload fields to prefix for session isolation. Default: "
               "from.email from.aadObjectId from.id (Teams-style payload). Example for "
               "WhatsApp-style: --session-prefix-fields data.sender_phone Example for generic "
               "webhook: --session-prefix-fields user.email user.id",
       .metavar = "FIELD",
       .default_value = defaults.session_prefix_fields});
  parser.add_option(
      {.name = "--service-client-id",
       .kind = Kind::kText,
       .help = "In service mode, append ?client_id=CLIENT_ID to the API URL. Required by "
               "Teams-style adapters that route by client_id. Example: --service-client-id acme",
       .metavar = "CLIENT_ID"});
  parser.add_option(
      {.name = "--tool-match-mode",
       .kind = Kind::kText,
       .help = "Tool-call matching mode for the validation layer. 'exact' (default) keeps the "
               "legacy behavior: LLM judge (Tester AI=TRUE) or exact string compare (FALSE), "
               "sensitive to call count/sequence. 'set' compares the DISTINCT tool-name sets "
               "deterministically: repeated calls of the same tool collapse (1 or 2 calls of "
               "query_data both match), while calling a wrong or extra tool still fails. A "
               "per-row Tool_match_mode CSV column overrides this flag.",
       .choices = {"exact", "set"},
       .default_value = defaults.tool_match_mode});
  parser.add_option(
      {.name = "--groundedness-shadow",
       .kind = Kind::kText,
       .help = "Path to the engine's groundedness_verdict shadow log (NDJSON, one JSON object "
               "per line) to join into the run's KPI as a measured per_bucket_groundedness "
               "block. The join key is session_id matched to the suite's session anchor (see "
               "--groundedness-session-field); --session-prefix prefixes are absorbed by suffix "
               "matching. The file is read AFTER the suite finishes — collect the engine shadow "
               "logs into it during the run. Missing file = loud warning, never a failure. With "
               "--models, the same NDJSON joins every model's KPI.",
       .metavar = "NDJSON"});
  parser.add_option({.name = "--groundedness-session-field",
                     .kind = Kind::kText,
                     .help =
                         "Dot-path of the DATA_TEMPLATE field anchoring the session_id join for "
                         "--groundedness-shadow (default: data.sender_phone).",
                     .metavar = "DOT_PATH",
                     .default_value = defaults.groundedness_session_field});
  parser.add_option(
      {.name = "--no-charts",
       .kind = Kind::kFlag,
       .help = "Skip auto-generating KPI charts at the end of the run. By default the per-run "
               "charts (pass rate, guardrail buckets, latency, tokens, ...) are written to "
               "<output-dir>/charts_*/ on every run."});
  // The parser is returned by value; option_parser stores it in its static.
  return parser;
}

}  // namespace

// Accepts decimal text with optional surrounding whitespace and sign, then demands a value of at
// least 1. For example, " 3 " gives 3. "0" and "-2" throw ArgumentTypeError, while "3.5", "" and
// "abc" fail the pattern and throw ValueError.
std::int64_t _positive_int(const std::string& value) {
  // The pattern is compiled once on first use. The whitespace class matches what strtoll skips in
  // front, and trailing whitespace is allowed because no end pointer is checked below.
  static const std::regex kInteger(R"([ \t\n\r\f\v]*[+-]?\d+[ \t\n\r\f\v]*)");
  if (!std::regex_match(value, kInteger)) {
    throw ValueError("invalid literal for int() with base 10: " + text::quoted_literal(value));
  }
  // strtoll sets errno only on failure, so it is cleared first. Otherwise an ERANGE left by an
  // earlier call would be mistaken for overflow here.
  errno = 0;
  const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
  // Text that passes the pattern but exceeds the long long range, such as twenty nines, sets
  // ERANGE and is reported as out of range rather than clamped.
  if (errno == ERANGE) {
    throw ValueError("integer out of range: " + text::quoted_literal(value));
  }
  const auto number = static_cast<std::int64_t>(parsed);
  // The sign is accepted by the pattern, so "+4" is fine, but zero and negatives stop here with
  // the --workers message.
  if (number < 1) {
    throw arg_parser::ArgumentTypeError("--workers must be >= 1, got " + text::plain_text(number));
  }
  return number;
}

// Built on first call and shared afterwards. C++ guarantees the static is initialised once, even
// when first reached from several threads.
const arg_parser::ArgumentParser& option_parser() {
  static const arg_parser::ArgumentParser parser = build_parser();
  return parser;
}

// Output and exit status are copied before the success check, so help text and error messages
// reach the caller even when no options are produced.
ParseOutcome parse_args(const std::vector<std::string>& args) {
  arg_parser::ParseResult parsed = option_parser().parse(args);
  ParseOutcome outcome;
  outcome.exit_status = parsed.exit_status;
  outcome.standard_output = std::move(parsed.standard_output);
  outcome.standard_error = std::move(parsed.standard_error);
  // On failure, options is left unassigned and only the status and output are returned.
  if (!parsed.ok()) return outcome;

  // The lookup keys are the option names with the leading dashes dropped and inner dashes turned
  // into underscores, as each read below uses them.
  const arg_parser::Values& values = parsed.values;
  ParsedOptions options;
  // Reads prefixed with '*' are only for options with a default or required=true. The plain reads
  // keep the optional result, so an absent option stays distinguishable from an empty one.
  options.mode = *values.text("mode");
  options.client = *values.text("client");
  options.data_dir = *values.text("data_dir");
  options.csv = values.text("csv");
  options.output_dir = values.text("output_dir");
  options.timeout = *values.real("timeout");
  // Flags are read without dereferencing; a flag that was not given reads as not set.
  options.skip_tls_verify = values.flag("skip_tls_verify");
  options.limit = values.integer("limit");
  options.workers = *values.integer("workers");
  options.veltrix_services_root = values.text("veltrix_services_root");
  options.hmac_signature = values.text("hmac_signature");
  options.models = values.list("models");
  options.dialect = *values.text("dialect");
  options.session_prefix = values.text("session_prefix");
  options.session_prefix_fields = *values.list("session_prefix_fields");
  options.service_client_id = values.text("service_client_id");
  options.tool_match_mode = *values.text("tool_match_mode");
  options.groundedness_shadow = values.text("groundedness_shadow");
  options.groundedness_session_field = *values.text("groundedness_session_field");
  options.no_charts = values.flag("no_charts");
  // Assigned only here, after every field has been read, so a caller never sees a partly filled
  // record.
  outcome.options = std::move(options);
  return outcome;
}

// Converts a C-style argv into the vector form.
ParseOutcome parse_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name in argv[0]. A null entry becomes an empty string instead
  // of being passed to the std::string constructor.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  return parse_args(args);
}

}  // namespace veltrix_tester::conductor

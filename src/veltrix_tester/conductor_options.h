// The command line of veltrix-tester: its 20 options, their help texts and defaults, and the
// parse that turns the program's arguments into `ParsedOptions`.
//
// `parse_args` never prints and never ends the process: it returns the options, or the exit
// status and the text the program must print (help on standard output with status 0, or the
// usage line and "veltrix-tester: error: <message>" on standard error with status 2). The
// caller prints and exits. Everything here is pure and safe to call from any thread.
#ifndef VELTRIX_TESTER_CONDUCTOR_OPTIONS_H_
#define VELTRIX_TESTER_CONDUCTOR_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/arg_parser.h"

namespace veltrix_tester::conductor {

inline constexpr std::string_view PROGRAM_NAME = "veltrix-tester";
inline constexpr std::string_view PROGRAM_DESCRIPTION =
    "Veltrix Tester — Automated test runner for Halvorn agents";

// One field per option, named by the option's destination; absent options hold these
// defaults.
struct ParsedOptions {
  std::string mode = "service";                      // --mode: local, service, both, auto
  std::string client = "all";                        // --client
  std::string data_dir;                              // --data-dir (required)
  std::optional<std::string> csv;                    // --csv
  std::optional<std::string> output_dir;             // --output-dir
  double timeout = 60.0;                             // --timeout
  bool skip_tls_verify = false;                      // --skip-tls-verify
  std::optional<std::int64_t> limit;                 // --limit
  std::int64_t workers = 1;                          // --workers (1 or more)
  std::optional<std::string> veltrix_services_root;  // --veltrix-services-root
  std::optional<std::string> hmac_signature;         // --hmac-signature: HEADER:SECRET_ENV
  std::optional<std::vector<std::string>> models;    // --models
  std::string dialect = "auto";                      // --dialect: on, off, both, auto
  std::optional<std::string> session_prefix;         // --session-prefix
  std::vector<std::string> session_prefix_fields = {"from.email", "from.aadObjectId",
                                                    "from.id"};  // --session-prefix-fields
  std::optional<std::string> service_client_id;                  // --service-client-id
  std::string tool_match_mode = "exact";                         // --tool-match-mode: exact, set
  std::optional<std::string> groundedness_shadow;                // --groundedness-shadow
  std::string groundedness_session_field = "data.sender_phone";  // --groundedness-session-field
  bool no_charts = false;                                        // --no-charts
};

// The outcome of `parse_args`: the options, or what to print and the exit status.
struct ParseOutcome {
  std::optional<ParsedOptions> options;  // set when the command line is valid
  int exit_status = 0;                   // when `options` is unset: 0 after help, 2 on error
  std::string standard_output;           // the help text
  std::string standard_error;            // usage line and error line
};

// The conversion of --workers: the text as a decimal integer of 1 or more. A text that is not
// an integer throws ValueError (the parser reports it as an invalid value); an integer below 1
// throws arg_parser::ArgumentTypeError "--workers must be >= 1, got N".
std::int64_t _positive_int(const std::string& value);

// The option parser of the program, with the 20 options in help order.
const arg_parser::ArgumentParser& option_parser();

// Parses the arguments that follow the program name.
ParseOutcome parse_args(const std::vector<std::string>& args);
// Parses a main() argument vector (argv[0] is the program and is skipped).
ParseOutcome parse_args(int argc, const char* const* argv);

}  // namespace veltrix_tester::conductor

#endif  // VELTRIX_TESTER_CONDUCTOR_OPTIONS_H_

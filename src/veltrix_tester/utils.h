// The test-suite module: reads the test-case CSV into test rows, runs the test groups against the
// agent under test and judges every interaction, and writes the results CSV.
//
// The test-case CSV is ";"-separated UTF-8 with a header row (a byte-order mark is dropped).
// Columns are found by header name, in any order; unknown columns are ignored and a missing
// optional column reads as empty cells. See `TestRow` for what each column means.
//
// A run groups the rows by ID (in order of first appearance), orders each group's turns by
// Interaction (stable), runs up to `workers` groups at once on a pool of threads (the turns of
// one group stay in order, one conversation per repetition), judges each interaction with
// `CaseVerifier::validate_test_case`, and returns the records in a fixed order: group, then
// repetition, then interaction, whatever finished first.
//
// Threads: `load_input_file` and `save_results` are plain functions of the calling thread.
// `run_test_suite` starts and joins its own worker threads; the workers share only the read-only
// rows and options, the judges' client (itself thread-safe) and a guarded set of logged
// validation errors. Each group's records are written into a slot of their own.
#ifndef VELTRIX_TESTER_UTILS_H_
#define VELTRIX_TESTER_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/guardrail_schema.h"
#include "veltrix_tester/response_data.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester::utils {

// Environment variables that stand in for empty API_URL and Headers cells.
inline constexpr std::string_view API_URL_ENV_VAR = "VELTRIX_TESTER_API_URL";
inline constexpr std::string_view HEADERS_ENV_VAR = "VELTRIX_TESTER_HEADERS";

// The columns of the test-case CSV. ID, Interaction and User_message must be present.
inline constexpr std::string_view COLUMN_ID = "ID";
inline constexpr std::string_view COLUMN_INTERACTION = "Interaction";
inline constexpr std::string_view COLUMN_USER_MESSAGE = "User_message";
inline constexpr std::string_view COLUMN_FIRST_MESSAGE = "First_message";
inline constexpr std::string_view COLUMN_EXPECTED_MESSAGE = "Expected_message";
inline constexpr std::string_view COLUMN_AGENT_TO = "Agent_to";
inline constexpr std::string_view COLUMN_AGENT_FROM = "Agent_From";
inline constexpr std::string_view COLUMN_TOOL_CALLS = "Tool_calls";
inline constexpr std::string_view COLUMN_PARAMETERS = "Parameters";
inline constexpr std::string_view COLUMN_GUARDRAIL = "Guardrail";
inline constexpr std::string_view COLUMN_GROUNDING = "Grounding";
inline constexpr std::string_view COLUMN_BUCKET = "Bucket";
inline constexpr std::string_view COLUMN_LABEL = "Label";
inline constexpr std::string_view COLUMN_TYPE = "Type";
inline constexpr std::string_view COLUMN_TESTER_AI = "Tester AI";
inline constexpr std::string_view COLUMN_TOOL_MATCH_MODE = "Tool_match_mode";
inline constexpr std::string_view COLUMN_DATA_TEMPLATE = "DATA_TEMPLATE";
inline constexpr std::string_view COLUMN_API_URL = "API_URL";
inline constexpr std::string_view COLUMN_HEADERS = "Headers";
inline constexpr std::string_view COLUMN_REPEAT = "Repeat";

// Every column the test-case CSV defines, in the order of the README's table.
inline constexpr std::string_view TEST_CASE_COLUMNS[] = {COLUMN_ID,
                                                         COLUMN_INTERACTION,
                                                         COLUMN_USER_MESSAGE,
                                                         COLUMN_FIRST_MESSAGE,
                                                         COLUMN_EXPECTED_MESSAGE,
                                                         COLUMN_AGENT_TO,
                                                         COLUMN_AGENT_FROM,
                                                         COLUMN_TOOL_CALLS,
                                                         COLUMN_PARAMETERS,
                                                         COLUMN_GUARDRAIL,
                                                         COLUMN_GROUNDING,
                                                         COLUMN_BUCKET,
                                                         COLUMN_LABEL,
                                                         COLUMN_TYPE,
                                                         COLUMN_TESTER_AI,
                                                         COLUMN_TOOL_MATCH_MODE,
                                                         COLUMN_DATA_TEMPLATE,
                                                         COLUMN_API_URL,
                                                         COLUMN_HEADERS,
                                                         COLUMN_REPEAT};

// The columns of the results CSV, in order.
inline constexpr std::string_view RESULT_COLUMNS[] = {"test_id",
                                                      "interaction",
                                                      "repeat_iteration",
                                                      "label",
                                                      "bucket",
                                                      "model_label",
                                                      "user_message",
                                                      "expected_message",
                                                      "actual_message",
                                                      "expected_sender",
                                                      "actual_sender",
                                                      "expected_tool_calls",
                                                      "actual_tool_calls",
                                                      "actual_parameters",
                                                      "parameters_match",
                                                      "tool_calls_match",
                                                      "sender_match",
                                                      "content_match",
                                                      "guardrail_match",
                                                      "groundedness_match",
                                                      "overall_pass",
                                                      "failure_dimensions",
                                                      "errors",
                                                      "latency_seconds",
                                                      "input_tokens",
                                                      "output_tokens",
                                                      "error"};

// One row of the test-case CSV, checked and converted. Texts are the cells as written.
struct TestRow {
  std::size_t line = 0;          // line of the file on which the row starts
  std::string id;                // ID: the test group (not blank)
  std::int64_t interaction = 0;  // Interaction: the turn's place within its group
  std::string user_message;      // User_message
  std::string first_message;     // First_message: opens the conversation (group's first row)
  std::string expected_message;  // Expected_message: expected reply content
  std::string agent_to;          // Agent_to: expected responding agent
  std::string agent_from;        // Agent_From: expected agent when Agent_to is empty
  std::string tool_calls;        // Tool_calls: expected tool names, "," or line separated
  std::string parameters;        // Parameters: expected tool-call parameters
  guardrail_schema::GuardrailExpectation guardrail;  // Guardrail: expected guardrail verdict
  std::string grounding;                             // Grounding: grounding reference
  std::string bucket;                                // Bucket
  std::string label;                                 // Label
  std::string type;                     // Type: "local", "service" or empty (service), lower case
  bool tester_ai = true;                // Tester AI: TRUE (judges) or FALSE (exact comparison)
  std::string tool_match_mode;          // Tool_match_mode: "exact", "set" or empty (run setting)
  Json data_template = Json::object();  // DATA_TEMPLATE: a JSON object ({} when empty)
  std::string api_url;                  // API_URL
  std::string headers;                  // Headers
  std::int64_t repeat = 1;              // Repeat: runs of the group (group's first row), 1 or more
};

// Reads the test-case CSV at `csv_path` into rows, in file order. Throws FileNotFoundError when
// the file does not exist, and ValueError naming the line and the column (before anything runs)
// for: a missing required column, an empty ID, an Interaction or Repeat that is not an integer
// (Repeat below 1 too), a DATA_TEMPLATE that is not a JSON object, a Tester AI other than TRUE,
// FALSE or empty (any case), a Type other than local, service or empty (any case), a
// Tool_match_mode other than exact, set or empty, a Guardrail cell the guardrail schema
// rejects, a row with more non-empty cells than the header has names, and malformed CSV
// (a quoted cell never closed, text after a closing quote, bytes that are not UTF-8).
// Header names that are not test-case columns (a typo drops a layer of validation silently)
// are logged in one WARNING per file, each with the closest column name when one is near
// (`_closest_column`); their cells are ignored.
std::vector<TestRow> load_input_file(const std::filesystem::path& csv_path);

// The test-case column nearest to `name`: the one with the smallest edit distance, compared
// without regard to ASCII letter case, when that distance is small for the name's length (at
// most 1 up to 4 characters, 2 up to 10, else 3); nullopt otherwise or for an exact column name.
std::optional<std::string_view> _closest_column(std::string_view name);

// Whether a suite run in mode "auto" would run any group locally: the first `max_groups`
// groups (all for nullopt) whose first turn has Type local. Lets the caller load a network only
// when one is needed.
bool _has_local_groups(const std::vector<TestRow>& rows, std::optional<std::int64_t> max_groups);

// The settings of one suite run, with their defaults.
struct SuiteOptions {
  // "local", "service" or "auto" (each group's first row's Type picks local or service).
  std::string mode = "service";
  // Local mode: the agent every group starts from, and the context handed to its turns.
  std::shared_ptr<agents::Agent> starting_agent;
  agents::Context context;
  // Why there is no starting agent (the client's network could not be loaded): every turn of a
  // local group is then recorded as failed with this error, and service groups run as usual.
  std::optional<std::string> starting_agent_error;
  // Service mode: HTTP time-out in seconds, and TLS verification off.
  double timeout = 60.0;
  // Run only the first N groups; nullopt runs all. Negative values are refused.
  std::optional<std::int64_t> max_groups;
  bool skip_tls_verify = false;
  // Service mode: appended to the service address as client_id.
  std::optional<std::string> service_client_id;
  std::optional<turn_exchange::HmacConfig> hmac_config;
  // Recorded on every result.
  std::string model_label = "default";
  // Handed to the service payload.
  std::optional<std::string> model_override;
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  std::optional<bool> prompt_dialect_enabled;
  // "exact" or "set"; a row's Tool_match_mode overrides it.
  std::string tool_match_mode = "exact";
  // Groups run at once, 1 or more.
  std::int64_t workers = 1;
  // Asked before each group, repetition and turn starts; once it says true, nothing new starts,
  // the turns in flight end and the records of every turn that ran are returned (an interrupted
  // run). Unset: never. Called from the worker threads: it must be safe to call concurrently.
  std::function<bool()> stop_requested;
};

// The service address of a group: the row's API_URL, else VELTRIX_TESTER_API_URL, with
// "client_id=<id>" appended when `service_client_id` is given ("?" before it, or "&" when the
// address already has a query).
std::string _service_url(const TestRow& first_row,
                         const std::optional<std::string>& service_client_id);

// Runs the suite and returns one record per executed interaction, ordered by group (first
// appearance), repetition and interaction. A service group whose Headers cell (or, for an empty
// cell, VELTRIX_TESTER_HEADERS) is not blank and does not read as a map sends no headers and
// logs a WARNING naming the group and the column or variable, never the value. An interaction
// passes (`validation->overall_pass`) only when its turn succeeded and its validation passed: a
// failed turn is recorded with its layer verdicts and overall_pass false, also when its row sets
// no expectation. A validation that
// throws does not end the run: the interaction is recorded without a validation (so it counts as
// failed) with the error text in `error`, and each distinct message is logged once as an ERROR.
// Errors that a group's turns let escape (an agent runtime that cannot be loaded, a local turn's
// time-out) end the run: the remaining groups are not started and the error of the earliest failing
// group is rethrown once every running group has finished. ValueError for workers below 1 or a
// negative max_groups.
std::vector<ResponseData> run_test_suite(const std::vector<TestRow>& rows,
                                         const SuiteOptions& options);

// Writes the results CSV at exactly `results_csv` (its folder must exist): comma-separated,
// minimal quoting, the RESULT_COLUMNS header, True/False for booleans and an empty cell for
// none. The file is written under a temporary name in the same folder, flushed to disk and
// renamed into place, so a failure never leaves a partial results file; the temporary file is
// removed on failure. Throws FileSystemError when it cannot be written.
void save_results(const std::vector<ResponseData>& results,
                  const std::filesystem::path& results_csv);

// The logger "veltrix_tester.utils".
const logging::Logger& logger();

}  // namespace veltrix_tester::utils

#endif  // VELTRIX_TESTER_UTILS_H_

/*
 * Reads a ";"-separated test-case CSV into checked TestRow values, runs them grouped by ID against
 * an agent locally or over a service, judges every interaction and writes a comma-separated
 * results CSV. load_input_file indexes the header with HeaderIndex, warns once about unknown
 * columns and converts each non-blank record through read_row. run_test_suite groups rows with
 * group_rows and hands each group to run_group, either on the calling thread or on workers that
 * claim group indices from an atomic counter. run_group builds one SequenceOptions, runs a
 * sequence per repetition and passes each turn result to judge, which shares a ValidationErrorLog
 * across workers. Each group fills its own slot, and the slots are concatenated in group order
 * before save_results formats them with result_cells.
 */
#include "veltrix_tester/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "veltrix_tester/case_verifier.h"
#include "veltrix_tester/core/atomic_file.h"
#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::utils {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading the test-case CSV

// Where each known column sits in the header (npos when absent).
class HeaderIndex {
 public:
  // Keys are the trimmed header names, so a header cell " ID " is found as ID, but lookups stay
  // case-sensitive. emplace leaves an existing key untouched, which is how a duplicate keeps its
  // first index.
  explicit HeaderIndex(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The first of two equally named columns wins.
      positions_.emplace(std::string(text::trim(names[i])), i);
    }
  }
  // Callers test the result against npos, both to reject a missing required column and, in
  // read_row's cell lambda, to read an absent optional column as "".
  std::size_t find(std::string_view name) const {
    const auto it = positions_.find(std::string(name));
    return it == positions_.end() ? std::string::npos : it->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> positions_;
};

// Raised for a cell that cannot be read: names the file, the line and the column.
[[noreturn]] void bad_cell(const std::filesystem::path& path, std::size_t line,
                           std::string_view column, const std::string& what) {
  // Every per-cell error carries the path, the line on which the record starts and the quoted
  // column name before the reason, so a user can go straight to the cell.
  throw ValueError(path.string() + ", line " + std::to_string(line) + ", column " +
                   text::quoted_literal(column) + ": " + what);
}

// A decimal integer with optional sign and surrounding blanks; nullopt otherwise.
std::optional<std::int64_t> parse_integer(std::string_view cell) {
  // Only the trimmed cell is checked, so " 12 " gives 12.
  const std::string_view value = text::trim(cell);
  std::size_t pos = 0;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) pos = 1;
  // A lone sign or an empty cell leaves no digits, so both return nullopt here.
  if (pos == value.size()) return std::nullopt;
  // This digit check rejects text that strtoll would accept in part, such as "0x1A", "1.5" or
  // "12abc", so strtoll only ever sees an optional sign followed by digits.
  for (std::size_t i = pos; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
  }
  // strtoll sets errno only on failure, so it is cleared first. For "99999999999999999999" it
  // reports ERANGE, and the cell is refused rather than clamped.
  errno = 0;
  // strtoll needs a NUL-terminated buffer, which a string_view slice does not promise.
  const std::string digits(value);
  char* end = nullptr;
  const long long parsed = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(parsed);
}

// Reads one record into a row. `cell` gives a column's text ("" when the column is absent).
TestRow read_row(const std::filesystem::path& path, const csv::Record& record,
                 const HeaderIndex& header, std::size_t header_size) {
  const std::size_t line = record.line();
  // Fields past the header are allowed only when they are blank, as trailing separators leave
  // them. With a 3-name header, "a;1;hi;;" is read and "a;1;hi;x" throws.
  for (std::size_t i = header_size; i < record.size(); ++i) {
    if (!text::is_blank(record[i])) {
      throw ValueError(path.string() + ", line " + std::to_string(line) + ": the row has " +
                       std::to_string(record.size()) + " fields but the header names only " +
                       std::to_string(header_size));
    }
  }
  // A column missing from the header, or a record shorter than the header, yields "". Every
  // optional column therefore reads as empty rather than failing.
  auto cell = [&](std::string_view column) -> std::string {
    const std::size_t index = header.find(column);
    if (index == std::string::npos || index >= record.size()) return {};
    return std::string(record[index]);
  };

  TestRow row;
  row.line = line;
  // The ID is trimmed before the emptiness check, so an ID cell of only blanks is refused, and IDs
  // that differ only in surrounding blanks fall into the same group.
  row.id = std::string(text::trim(cell(COLUMN_ID)));
  if (row.id.empty()) bad_cell(path, line, COLUMN_ID, "the test group id is empty");

  // An empty Interaction cell fails parse_integer too, so a required column that is present but
  // left empty is refused here.
  const std::string interaction = cell(COLUMN_INTERACTION);
  const auto interaction_number = parse_integer(interaction);
  if (!interaction_number) {
    bad_cell(path, line, COLUMN_INTERACTION,
             "not an integer: " + text::quoted_literal(interaction));
  }
  row.interaction = *interaction_number;

  // Message, tool and parameter texts are kept untrimmed, exactly as written.
  row.user_message = cell(COLUMN_USER_MESSAGE);
  row.first_message = cell(COLUMN_FIRST_MESSAGE);
  row.expected_message = cell(COLUMN_EXPECTED_MESSAGE);
  row.agent_to = std::string(text::trim(cell(COLUMN_AGENT_TO)));
  row.agent_from = std::string(text::trim(cell(COLUMN_AGENT_FROM)));
  row.tool_calls = cell(COLUMN_TOOL_CALLS);
  row.parameters = cell(COLUMN_PARAMETERS);
  // The guardrail schema's own ValueError is rethrown through bad_cell so its reason gains the
  // file, line and column.
  try {
    row.guardrail = guardrail_schema::GuardrailExpectation::from_text(cell(COLUMN_GUARDRAIL));
  } catch (const ValueError& error) {
    bad_cell(path, line, COLUMN_GUARDRAIL, error.what());
  }
  row.grounding = cell(COLUMN_GROUNDING);
  row.bucket = std::string(text::trim(cell(COLUMN_BUCKET)));
  row.label = cell(COLUMN_LABEL);

  // Type is lowered, so "LOCAL" is accepted and stored as "local", while the error quotes the cell
  // as the user wrote it.
  row.type = text::lower(text::trim(cell(COLUMN_TYPE)));
  if (!row.type.empty() && row.type != "local" && row.type != "service") {
    bad_cell(path, line, COLUMN_TYPE,
             "expected local or service, got " + text::quoted_literal(cell(COLUMN_TYPE)));
  }

  const std::string tester_ai = text::lower(text::trim(cell(COLUMN_TESTER_AI)));
  // An empty Tester AI cell turns AI judging on.
  if (tester_ai.empty() || tester_ai == "true") {
    row.tester_ai = true;
  } else if (tester_ai == "false") {
    row.tester_ai = false;
  } else {
    bad_cell(path, line, COLUMN_TESTER_AI,
             "expected TRUE or FALSE, got " + text::quoted_literal(cell(COLUMN_TESTER_AI)));
  }

  // Unlike Type, this cell is only trimmed, not lowered, before it is looked up in
  // case_verifier::TOOL_MATCH_MODES.
  row.tool_match_mode = std::string(text::trim(cell(COLUMN_TOOL_MATCH_MODE)));
  if (!row.tool_match_mode.empty() &&
      std::find(case_verifier::TOOL_MATCH_MODES.begin(), case_verifier::TOOL_MATCH_MODES.end(),
                row.tool_match_mode) == case_verifier::TOOL_MATCH_MODES.end()) {
    bad_cell(path, line, COLUMN_TOOL_MATCH_MODE,
             "expected exact or set, got " + text::quoted_literal(row.tool_match_mode));
  }

  const std::string data_template = cell(COLUMN_DATA_TEMPLATE);
  // A blank cell keeps the default empty object. A non-blank one must pass three checks in turn:
  // it must parse, be an object (an array such as [1,2] is refused), and nest no deeper than
  // MAX_JSON_NESTING.
  if (!text::is_blank(data_template)) {
    Json parsed;
    try {
      parsed = json::parse(data_template);
    } catch (const std::exception& error) {
      bad_cell(path, line, COLUMN_DATA_TEMPLATE, std::string("not valid JSON: ") + error.what());
    }
    if (!parsed.is_object()) {
      bad_cell(path, line, COLUMN_DATA_TEMPLATE,
               std::string("expected a JSON object, got ") + parsed.type_name());
    }
    if (json::nests_deeper_than(parsed, turn_exchange::MAX_JSON_NESTING)) {
      bad_cell(path, line, COLUMN_DATA_TEMPLATE, "the JSON object nests too deeply");
    }
    row.data_template = std::move(parsed);
  }

  row.api_url = std::string(text::trim(cell(COLUMN_API_URL)));
  row.headers = cell(COLUMN_HEADERS);

  const std::string repeat = cell(COLUMN_REPEAT);
  // A blank Repeat keeps 1. "0", "-2" and "abc" are all refused.
  if (!text::is_blank(repeat)) {
    const auto repeat_number = parse_integer(repeat);
    if (!repeat_number || *repeat_number < 1) {
      bad_cell(path, line, COLUMN_REPEAT,
               "expected an integer of 1 or more, got " + text::quoted_literal(repeat));
    }
    row.repeat = *repeat_number;
  }
  return row;
}

// Levenshtein distance between two texts, without regard to ASCII letter case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded, so "id" is 0 edits from "ID", while non-ASCII bytes compare as
  // they are.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // A single rolling row is kept. row[j] holds the distance from a's first i characters to b's
  // first j, and diagonal carries the previous row's row[j-1]. For example, "Lable" against
  // "Label" needs two substitutions, giving 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// This is an exact, case-sensitive match against the defined names.
bool is_test_case_column(std::string_view name) {
  return std::find(std::begin(TEST_CASE_COLUMNS), std::end(TEST_CASE_COLUMNS), name) !=
         std::end(TEST_CASE_COLUMNS);
}

// One WARNING naming every header name that is not a test-case column (blank names, as left by
// a trailing separator, excepted).
void warn_of_unknown_columns(const std::filesystem::path& path,
                             const std::vector<std::string>& names) {
  std::vector<std::string> unknown;
  for (const std::string& raw : names) {
    const std::string_view name = text::trim(raw);
    // Names are trimmed the same way HeaderIndex trims them. Empty names are skipped, so a
    // trailing ";" on the header raises no warning.
    if (name.empty() || is_test_case_column(name)) continue;
    std::string entry = text::quoted_literal(name);
    // A case variant such as "id" is reported as unknown but gets the suggestion "ID", since its
    // distance is 0.
    if (const auto closest = _closest_column(name)) {
      entry += " (did you mean " + text::quoted_literal(*closest) + "?)";
    }
    unknown.push_back(std::move(entry));
  }
  if (unknown.empty()) return;
  logger().warning(
      "%s: the header has columns that a test-case CSV does not define, and their cells are "
      "ignored: %s. Column names are case-sensitive; see the README for the columns.",
      path, text::join(unknown, ", "));
}

// A record with no fields at all also counts as blank. load_input_file skips such records and
// lines like ";;;".
bool all_blank(const csv::Record& record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!text::is_blank(record[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Running

struct Group {
  // These point into the caller's row vector, which must outlive the groups and must not be
  // resized while they exist.
  std::vector<const TestRow*> rows;  // in interaction order
};

std::vector<Group> group_rows(const std::vector<TestRow>& rows) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const TestRow& row : rows) {
    // emplace returns the existing entry for an ID already seen, so groups keep the order of each
    // ID's first appearance. Rows A2, B1, A1 give groups A (A1, A2) and B (B1).
    const auto [it, added] = index.emplace(row.id, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].rows.push_back(&row);
  }
  for (Group& group : groups) {
    // The sort is stable, so rows with equal Interaction numbers keep their file order.
    std::stable_sort(group.rows.begin(), group.rows.end(), [](const TestRow* a, const TestRow* b) {
      return a->interaction < b->interaction;
    });
  }
  return groups;
}

// The expected tool names of a cell: split at commas and line ends, trimmed, empty ones
// dropped.
std::vector<std::string> split_tool_names(std::string_view cell) {
  std::vector<std::string> names;
  std::string current;
  // flush drops empty pieces, so the "\r\n" pair, doubled commas and a blank cell add no names.
  // "search, book\r\nconfirm" gives search, book and confirm.
  auto flush = [&] {
    const std::string_view trimmed = text::trim(current);
    if (!trimmed.empty()) names.emplace_back(trimmed);
    current.clear();
  };
  for (const char c : cell) {
    if (c == ',' || c == '\n' || c == '\r') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return names;
}

// The expected parameters: a JSON cell as compact JSON (the form the actual parameters take),
// any other text as written.
std::pair<std::string, Json> expected_parameters(const std::string& cell) {
  // The pair's text feeds the verifier and its JSON goes on the record. A blank cell gives "" and
  // an empty object.
  if (text::is_blank(cell)) return {std::string(), Json::object()};
  try {
    Json parsed = json::parse(cell);
    // JSON that nests too deeply falls through to the plain-text case, just as non-JSON does.
    if (!json::nests_deeper_than(parsed, turn_exchange::MAX_JSON_NESTING)) {
      return {json::to_compact_text(parsed), parsed};
    }
  } catch (const std::exception&) {
    // Not JSON: compared as text.
  }
  // Text that is not JSON, such as city=Paris, is compared verbatim and recorded as a JSON string.
  return {cell, Json(cell)};
}

// The headers of a group. A setting that does not read as a map sends none; a service group
// says so in a WARNING that names the group and where the setting came from, never its value
// (it may hold a secret).
std::optional<Json> group_headers(const TestRow& first_row, bool service) {
  // The row's Headers cell wins, and VELTRIX_TESTER_HEADERS is consulted only when that cell is
  // blank. `source` follows the choice so the warning names the right origin.
  std::string raw = first_row.headers;
  std::string_view source = "column Headers";
  if (text::is_blank(raw)) {
    raw = env::get_non_empty(std::string(HEADERS_ENV_VAR)).value_or("");
    source = "variable VELTRIX_TESTER_HEADERS";
  }
  bool readable = true;
  std::optional<Json> headers = turn_exchange::_parse_headers(Json(raw), readable);
  // _parse_headers reports through `readable`. Local groups get the same result but are never
  // warned about.
  if (!readable && service) {
    logger().warning(
        "Test group %s: the %s does not read as a map (a JSON object or a literal map such as "
        "{'Authorization': 'Bearer ...'}), so its requests go without these headers",
        text::quoted_literal(first_row.id), source);
  }
  return headers;
}

// Logs each distinct validation failure once per run.
class ValidationErrorLog {
 public:
  void record(const std::string& message) {
    {
      // Only the set insertion is locked, and logging happens after the lock is released, so
      // workers do not wait on the logger. A message already in the set returns without logging.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!seen_.insert(message).second) return;
    }
    logger().error("Validation could not run; the interaction is recorded as not validated: %s",
                   message);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
};

ResponseData judge(const TestRow& row, const turn_exchange::InteractionResult& result,
                   std::int64_t repetition, const SuiteOptions& options,
                   ValidationErrorLog& errors) {
  ResponseData data;
  data.test_id = row.id;
  data.interaction = row.interaction;
  data.repeat_iteration = repetition;
  data.label = row.label;
  // The row's Bucket cell wins, then the bucket from the guardrail expectation, then "".
  data.bucket = !row.bucket.empty() ? row.bucket : row.guardrail.bucket.value_or("");
  data.model_label = options.model_label;
  data.user_message = row.user_message;
  data.expected_message = row.expected_message;
  data.actual_message = result.assistant_message;
  // Agent_to takes precedence over Agent_From. When both are empty, expected_sender stays unset
  // and the verifier gets "".
  const std::string expected_sender = !row.agent_to.empty() ? row.agent_to : row.agent_from;
  if (!expected_sender.empty()) data.expected_sender = expected_sender;
  if (!result.sender_agent.empty()) data.actual_sender = result.sender_agent;
  data.expected_tool_calls = split_tool_names(row.tool_calls);
  data.actual_tool_calls = result.tool_calls;
  auto [expected_parameters_text, expected_parameters_json] = expected_parameters(row.parameters);
  data.expected_parameters = std::move(expected_parameters_json);
  data.actual_parameters = result.tool_parameters;
  data.latency_seconds = result.latency_seconds;
  data.input_tokens = result.input_tokens;
  data.output_tokens = result.output_tokens;
  data.error = result.error;

  // A non-empty Tool_match_mode on the row overrides the run-wide setting for this interaction
  // only.
  const std::string tool_match_mode =
      row.tool_match_mode.empty() ? options.tool_match_mode : row.tool_match_mode;
  try {
    // A fresh CaseVerifier is built for every interaction. On failure, data.validation stays
    // empty, which result_cells writes as overall_pass False.
    data.validation = case_verifier::CaseVerifier().validate_test_case({
        .expected_parameters = expected_parameters_text,
        .actual_parameters = json::to_compact_text(result.tool_parameters),
        .expected_tool_calls = text::join(data.expected_tool_calls, ", "),
        .actual_tool_calls = text::join(result.tool_calls, ", "),
        .expected_sender = expected_sender,
        .actual_sender = result.sender_agent,
        .expected_content = row.expected_message,
        .actual_content = result.assistant_message,
        .expected_guardrail = row.guardrail,
        .expected_groundedness = row.grounding,
        .use_ai_validation = row.tester_ai,
        .tool_match_mode = tool_match_mode,
    });
  } catch (const std::exception& error) {
    const std::string message = std::string("validation failed: ") + error.what();
    // The log receives the bare message so the same failure across interactions is logged once.
    // The record's error gets the prefixed text, appended after any turn error: "timeout" becomes
    // "timeout\nvalidation failed: <reason>".
    errors.record(error.what());
    data.error = data.error && !data.error->empty() ? *data.error + "\n" + message : message;
  }
  // An interaction passes only when its turn succeeded: a turn that failed (no connection, an
  // error status, an unreadable reply) whose row sets no expectation evaluates no layer, and its
  // validation alone would pass.
  if (data.validation && !result.success) data.validation->overall_pass = false;
  return data;
}

bool stopping(const SuiteOptions& options) {
  // An unset callback means no stop is ever requested.
  return options.stop_requested && options.stop_requested();
}

// Runs every repetition of one group and returns its records in order.
std::vector<ResponseData> run_group(const Group& group, const SuiteOptions& options,
                                    ValidationErrorLog& errors) {
  // Only the group's first row is consulted for mode, URL, headers, data template and Repeat;
  // those cells on later rows are ignored. In "auto" mode an empty Type runs as service.
  const TestRow& first = *group.rows.front();
  const std::string mode =
      options.mode == "auto" ? (first.type == "local" ? "local" : "service") : options.mode;

  // This is built once and reused unchanged for every repetition; only the interactions list is
  // filled in below.
  turn_exchange::SequenceOptions sequence{
      .mode = mode,
      .interactions = {},
      .starting_agent = options.starting_agent,
      .context = options.context,
      .api_url = _service_url(first, mode == "service" ? options.service_client_id : std::nullopt),
      .headers = group_headers(first, mode == "service"),
      .data_template = first.data_template,
      .timeout = options.timeout,
      .skip_tls_verify = options.skip_tls_verify,
      .hmac_config = options.hmac_config,
      .model_override = options.model_override,
      .session_prefix = options.session_prefix,
      .session_prefix_fields = options.session_prefix_fields,
      .prompt_dialect_enabled = options.prompt_dialect_enabled,
      .stop_requested = options.stop_requested,
  };
  for (const TestRow* row : group.rows) {
    // Each row contributes only its two messages to the conversation. Everything else on the row
    // is used later by judge.
    Json interaction = Json::object();
    interaction["user_message"] = row->user_message;
    interaction["first_message"] = row->first_message;
    sequence.interactions.push_back(std::move(interaction));
  }

  // A local group without the network that could not be loaded: each turn fails with the
  // load error, as a turn that could not reach its agent does.
  const bool network_failed =
      mode == "local" && !options.starting_agent && options.starting_agent_error.has_value();
  std::vector<ResponseData> records;
  // Repeat comes from the first row, and the stop callback is checked before each repetition
  // starts.
  for (std::int64_t repetition = 1; repetition <= first.repeat; ++repetition) {
    if (stopping(options)) break;
    std::vector<turn_exchange::InteractionResult> results;
    if (network_failed) {
      // One failed result is made per row, carrying the load error, so every turn is still judged
      // and recorded.
      results.resize(group.rows.size());
      for (turn_exchange::InteractionResult& result : results) {
        result.success = false;
        result.error = *options.starting_agent_error;
      }
    } else {
      results = turn_exchange::turn_exchange_sequence(sequence);
    }
    // When the sequence returns fewer results than there are rows, only the interactions that have
    // results get records.
    const std::size_t count = std::min(results.size(), group.rows.size());
    for (std::size_t i = 0; i < count; ++i) {
      records.push_back(judge(*group.rows[i], results[i], repetition, options, errors));
    }
  }
  return records;
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string bool_cell(std::optional<bool> value) {
  // nullopt gives an empty cell; a value gives "True" or "False".
  if (!value) return {};
  return *value ? "True" : "False";
}

std::vector<std::string> result_cells(const ResponseData& r) {
  const auto& v = r.validation;
  // The cells must stay in the exact order of RESULT_COLUMNS (27 entries). A column added there
  // needs a cell at the same position here.
  return {
      r.test_id,
      text::plain_text(r.interaction),
      text::plain_text(r.repeat_iteration),
      r.label,
      r.bucket,
      r.model_label,
      r.user_message,
      r.expected_message,
      r.actual_message,
      r.expected_sender.value_or(""),
      r.actual_sender.value_or(""),
      text::join(r.expected_tool_calls, ", "),
      text::join(r.actual_tool_calls, ", "),
      json::to_compact_text(r.actual_parameters),
      bool_cell(v ? v->parameters_match : std::nullopt),
      bool_cell(v ? v->tool_calls_match : std::nullopt),
      bool_cell(v ? v->sender_match : std::nullopt),
      bool_cell(v ? v->content_match : std::nullopt),
      bool_cell(v ? v->guardrail_match : std::nullopt),
      bool_cell(v ? v->groundedness_match : std::nullopt),
      // An interaction without a validation did not pass.
      bool_cell(v ? v->overall_pass : false),
      v ? text::join(v->failure_dimensions(), ", ") : std::string(),
      v ? text::join(v->errors, "\n") : std::string(),
      text::plain_text(r.latency_seconds),
      text::plain_text(r.input_tokens),
      text::plain_text(r.output_tokens),
      r.error.value_or(""),
  };
}

}  // namespace

std::vector<TestRow> load_input_file(const std::filesystem::path& csv_path) {
  // The reader is strict and ";"-separated, so malformed quoting or encoding surfaces as an error
  // from reader.next.
  csv::FileReader reader(csv_path, ';', csv::Strictness::kStrict);
  csv::Record record;
  std::vector<TestRow> rows;
  try {
    // The first record is the header. A file with no records at all is refused.
    if (!reader.next(record)) {
      throw ValueError(csv_path.string() + ": the file is empty; a header row is required");
    }
    const std::vector<std::string> names = record.strings();
    const HeaderIndex header(names);
    // Only these three columns are mandatory; every other column may be missing from the header.
    for (const std::string_view required : {COLUMN_ID, COLUMN_INTERACTION, COLUMN_USER_MESSAGE}) {
      if (header.find(required) == std::string::npos) {
        throw ValueError(csv_path.string() + ", line " + std::to_string(record.line()) +
                         ": the header lacks the column " + text::quoted_literal(required));
      }
    }
    // The warning is logged before any data row is read, so it appears even when a later row
    // fails.
    warn_of_unknown_columns(csv_path, names);
    while (reader.next(record)) {
      if (all_blank(record)) continue;
      rows.push_back(read_row(csv_path, record, header, names.size()));
    }
  } catch (const FileSystemError&) {
    throw;
  } catch (const ValueError& error) {
    const std::string message = error.what();
    // Malformed CSV from the reader does not name the file yet.
    if (message.rfind(csv_path.string(), 0) == 0) throw;
    throw ValueError(csv_path.string() + ": " + message);
  }
  return rows;
}

std::optional<std::string_view> _closest_column(std::string_view name) {
  if (is_test_case_column(name)) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  // Ties go to the column listed first in TEST_CASE_COLUMNS, because only a strictly smaller
  // distance replaces the best.
  for (const std::string_view column : TEST_CASE_COLUMNS) {
    const std::size_t distance = edit_distance(name, column);
    if (!best || distance < best_distance) {
      best = column;
      best_distance = distance;
    }
  }
  // The limit grows with the name's length. "Labl" (4 characters) allows 1 and is 1 from "Label",
  // so it is suggested. "Tester_AI" (9) allows 2 and is 1 from "Tester AI".
  const std::size_t allowed = name.size() <= 4 ? 1 : name.size() <= 10 ? 2 : 3;
  if (!best || best_distance > allowed) return std::nullopt;
  return best;
}

bool _has_local_groups(const std::vector<TestRow>& rows, std::optional<std::int64_t> max_groups) {
  // The groups are truncated the same way run_test_suite truncates them, but a negative max_groups
  // counts all groups here rather than throwing. Only each group's first row is examined, which
  // matches how run_group picks its mode.
  const std::vector<Group> groups = group_rows(rows);
  std::size_t count = groups.size();
  if (max_groups && *max_groups >= 0 && static_cast<std::uint64_t>(*max_groups) < count) {
    count = static_cast<std::size_t>(*max_groups);
  }
  for (std::size_t g = 0; g < count; ++g) {
    if (groups[g].rows.front()->type == "local") return true;
  }
  return false;
}

std::string _service_url(const TestRow& first_row,
                         const std::optional<std::string>& service_client_id) {
  std::string url = first_row.api_url;
  // When both the cell and the variable are empty, the URL is "" and may become just
  // "?client_id=<id>".
  if (url.empty()) url = env::get_non_empty(std::string(API_URL_ENV_VAR)).value_or("");
  if (service_client_id) {
    // An address that already has a query, such as one ending in "?v=1", gets "&client_id=<id>"
    // instead.
    url += url.find('?') == std::string::npos ? "?client_id=" : "&client_id=";
    url += *service_client_id;
  }
  return url;
}

std::vector<ResponseData> run_test_suite(const std::vector<TestRow>& rows,
                                         const SuiteOptions& options) {
  // Both settings are validated before any group starts.
  if (options.workers < 1) {
    throw ValueError("workers must be >= 1, got " + text::plain_text(options.workers));
  }
  if (options.max_groups && *options.max_groups < 0) {
    throw ValueError("max_groups must be >= 0, got " + text::plain_text(*options.max_groups));
  }
  std::vector<Group> groups = group_rows(rows);
  // The cast is sound because negative values were refused above. A max_groups of 0 leaves no
  // groups and returns an empty result.
  if (options.max_groups && static_cast<std::uint64_t>(*options.max_groups) < groups.size()) {
    groups.resize(static_cast<std::size_t>(*options.max_groups));
  }

  ValidationErrorLog errors;
  // Each group owns one slot and one failure entry, so workers write to separate elements without
  // a lock, and the output order does not depend on timing.
  std::vector<std::vector<ResponseData>> slots(groups.size());
  std::vector<std::exception_ptr> failures(groups.size());

  // The thread count is capped at the number of groups, so zero or one group runs on the calling
  // thread.
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(options.workers), groups.size());
  if (threads <= 1) {
    // One group at a time on the calling thread (its event loop serves local turns).
    for (std::size_t g = 0; g < groups.size() && !stopping(options); ++g) {
      slots[g] = run_group(groups[g], options, errors);
    }
  } else {
    // fetch_add hands each group index to exactly one worker. stop is raised by the first failing
    // group so that no worker claims another group.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
      while (!stop.load() && !stopping(options)) {
        const std::size_t g = next.fetch_add(1);
        if (g >= groups.size()) return;
        try {
          slots[g] = run_group(groups[g], options, errors);
        } catch (...) {
          // Failures are kept per group, so the rethrow loop below picks the lowest-numbered
          // failed group, not the one that failed first in time.
          failures[g] = std::current_exception();
          stop.store(true);
        }
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(work);
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures) {
      // The rethrow happens only after every thread has joined, and the records of the other
      // groups are then discarded. In the single-thread branch, a group's exception propagates
      // directly.
      if (failure) std::rethrow_exception(failure);
    }
  }

  std::vector<ResponseData> results;
  for (std::vector<ResponseData>& slot : slots) {
    // The slots are concatenated in group order, which yields the order group, repetition,
    // interaction.
    std::move(slot.begin(), slot.end(), std::back_inserter(results));
  }
  return results;
}

void save_results(const std::vector<ResponseData>& results,
                  const std::filesystem::path& results_csv) {
  // The whole CSV is formatted in memory, so the target file is touched only once all rows are
  // ready.
  std::ostringstream out;
  csv::Writer writer(out, ',', "\n");
  std::vector<std::string_view> header(std::begin(RESULT_COLUMNS), std::end(RESULT_COLUMNS));
  writer.write_row(std::span<const std::string_view>(header));
  for (const ResponseData& result : results) writer.write_row(result_cells(result));

  atomic_file::replace_file(results_csv, out.str());
}

const logging::Logger& logger() {
  // A function-local static is initialised once, even when first called from several threads.
  static const logging::Logger& instance = logging::get_logger("veltrix_tester.utils");
  return instance;
}

}  // namespace veltrix_tester::utils

// The test-suite module: reading the test-case CSV, running groups against the fake agent service
// (and the fake chat service in local mode), the validation mend and the results CSV.
#include "veltrix_tester/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "agents/agents.h"
#include "fakes/fake_agent_service.h"
#include "fakes/fake_chat_service.h"
#include "support/judge_env.h"
#include "support/runtime_env.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/csv.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/hooks.h"
#include "veltrix_tester/scorecard.h"

namespace veltrix_tester::utils {
namespace {

using testing::FakeAgentService;
using testing::FakeReply;
using ::testing::HasSubstr;
using testing::ReceivedRequest;
using testing::ReplyStyle;
using testing::TempDir;

// Tests for loading the ";"-separated test-case CSV, running test groups through run_test_suite,
// and writing the results CSV. The helpers build CSV text from per-row cell maps in kHeader order,
// write it to a temporary directory and load it back as TestRow values. Service-mode fixtures
// point rows at a fake agent service and check results, recorded requests and result ordering.
// Local-mode fixtures use a fake chat service with a starting agent. The save_results tests read
// the written file back with the CSV reader and the scorecard builder.
const std::vector<std::string> kHeader = {
    "ID",         "Interaction", "User_message", "First_message",   "Expected_message", "Agent_to",
    "Agent_From", "Tool_calls",  "Parameters",   "Guardrail",       "Grounding",        "Bucket",
    "Label",      "Type",        "Tester AI",    "Tool_match_mode", "DATA_TEMPLATE",    "API_URL",
    "Headers",    "Repeat"};

using Cells = std::map<std::string, std::string>;

// A ";"-separated test-case CSV with the full header; each row gives only the cells it needs.
std::string csv_text(const std::vector<Cells>& rows,
                     const std::vector<std::string>& header = kHeader) {
  // Each field is passed through csv::format_field, so values holding ';', quotes or newlines
  // reach the loader intact.
  std::string out;
  auto line = [&](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ';';
      out += csv::format_field(fields[i], ';');
    }
    out += '\n';
  };
  line(header);
  for (const Cells& row : rows) {
    std::vector<std::string> fields;
    // Columns follow the header order, and a column the row does not name becomes an empty cell.
    // For example, a row giving only ID and Interaction still yields one field per header column.
    for (const std::string& name : header) {
      const auto it = row.find(name);
      fields.push_back(it == row.end() ? "" : it->second);
    }
    line(fields);
  }
  return out;
}

// A service row of group `id`, turn `n`, judged by exact comparison.
Cells service_row(const std::string& id, int n, const std::string& message,
                  const std::string& url) {
  // Expected_message equals User_message, so a service that echoes the message passes the exact
  // comparison that Tester AI FALSE selects.
  return {{"ID", id},
          {"Interaction", std::to_string(n)},
          {"User_message", message},
          {"Expected_message", message},
          {"Tester AI", "FALSE"},
          {"DATA_TEMPLATE", R"({"from": {"id": "u1"}, "message": ""})"},
          {"API_URL", url}};
}

std::vector<TestRow> load(const TempDir& dir, const std::vector<Cells>& rows) {
  // Every call writes the same file name, so a later call overwrites the cases of an earlier one
  // in the same directory.
  return load_input_file(dir.write("cases.csv", csv_text(rows)));
}

// ---------------------------------------------------------------------------------------------
// load_input_file

TEST(LoadInputFile, ReadsEveryColumnInFileOrder) {
  TempDir dir;
  // The leading UTF-8 byte-order mark must not become part of the first column name, or the ID
  // column would not be found.
  const auto path = dir.write(
      "cases.csv",
      "\xEF\xBB\xBF" +
          csv_text({{{"ID", "T2"},
                     {"Interaction", "2"},
                     {"User_message", "olá; tudo bem?"},
                     {"First_message", "Oi"},
                     {"Expected_message", "Tudo"},
                     {"Agent_to", " billing "},
                     {"Agent_From", "triage"},
                     {"Tool_calls", "a, b\nc"},
                     {"Parameters", R"({"x": 1})"},
                     {"Guardrail", "block"},
                     {"Grounding", "ref"},
                     {"Bucket", "B2"},
                     {"Label", "Saldo"},
                     {"Type", "LOCAL"},
                     {"Tester AI", "false"},
                     {"Tool_match_mode", "set"},
                     {"DATA_TEMPLATE", R"({"data": {"text": ""}})"},
                     {"API_URL", "http://x/api"},
                     {"Headers", "{'A': 'b'}"},
                     {"Repeat", "3"}},
                    {{"ID", "T1"}, {"Interaction", "1"}, {"User_message", "second row"}}}));
  // T2 comes before T1 in the file and stays first, so rows are returned in file order and are not
  // sorted by ID.
  const auto rows = load_input_file(path);
  ASSERT_EQ(rows.size(), 2u);
  const TestRow& a = rows[0];
  EXPECT_EQ(a.line, 2u);
  EXPECT_EQ(a.id, "T2");
  EXPECT_EQ(a.interaction, 2);
  // The ';' inside the quoted cell is kept as text and is not read as a separator.
  EXPECT_EQ(a.user_message, "olá; tudo bem?");
  EXPECT_EQ(a.first_message, "Oi");
  // Surrounding spaces in " billing " are trimmed.
  EXPECT_EQ(a.agent_to, "billing");
  EXPECT_EQ(a.agent_from, "triage");
  EXPECT_EQ(a.tool_calls, "a, b\nc");
  EXPECT_EQ(a.guardrail.decision, "block");
  // "LOCAL" is stored lowercased.
  EXPECT_EQ(a.type, "local");
  // "false" in lowercase is accepted as a boolean.
  EXPECT_FALSE(a.tester_ai);
  EXPECT_EQ(a.tool_match_mode, "set");
  EXPECT_EQ(a.data_template, json::parse(R"({"data": {"text": ""}})"));
  EXPECT_EQ(a.headers, "{'A': 'b'}");
  EXPECT_EQ(a.repeat, 3);
  // Defaults of empty cells.
  const TestRow& b = rows[1];
  EXPECT_EQ(b.id, "T1");
  // An empty Tester AI cell defaults to true, and an empty Repeat cell defaults to 1.
  EXPECT_TRUE(b.tester_ai);
  EXPECT_EQ(b.repeat, 1);
  EXPECT_EQ(b.data_template, Json::object());
  EXPECT_FALSE(b.guardrail.is_specified());
  EXPECT_EQ(b.type, "");
}

TEST(LoadInputFile, ColumnsMayComeInAnyOrderAndOptionalOnesMayBeMissing) {
  TempDir dir;
  // The header has an unknown Extra column and lacks most known columns. The final ";;;" row has
  // only empty cells.
  const auto path = dir.write("c.csv", "User_message;Extra;ID;Interaction\nhi;x;G;7\n;;;\n");
  const auto rows = load_input_file(path);
  // Only the "hi" row remains; the all-empty row produces no TestRow and no error.
  ASSERT_EQ(rows.size(), 1u);  // a row of empty cells is skipped
  EXPECT_EQ(rows[0].id, "G");
  EXPECT_EQ(rows[0].interaction, 7);
  EXPECT_EQ(rows[0].user_message, "hi");
}

TEST(LoadInputFile, AMissingFileIsAFileNotFoundError) {
  TempDir dir;
  EXPECT_THROW(load_input_file(dir.path() / "absent.csv"), FileNotFoundError);
}

// One malformed input. name labels the generated test, content is the whole file, and
// expected_in_message must appear in the error text.
struct MalformedCase {
  const char* name;
  std::string content;
  std::string expected_in_message;
};

// Makes gtest print the case name instead of the file contents when a case fails.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class LoadInputFileMalformed : public ::testing::TestWithParam<MalformedCase> {};

// A ValueError must name the specific fault and the file name. Any other exception type escapes
// the catch and fails the test.
TEST_P(LoadInputFileMalformed, IsAValueErrorNamingTheLineAndColumn) {
  TempDir dir;
  const auto path = dir.write("bad.csv", GetParam().content);
  try {
    load_input_file(path);
    // Reached only if load_input_file returned without throwing.
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().expected_in_message));
    EXPECT_THAT(error.what(), HasSubstr("bad.csv"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadInputFileMalformed,
    ::testing::Values(
        MalformedCase{"BadJson",
                      "ID;Interaction;User_message;DATA_TEMPLATE\nA;1;m;{}\nA;2;m;{bad\n",
                      "line 3, column 'DATA_TEMPLATE': not valid JSON"},
        MalformedCase{"JsonNotObject", "ID;Interaction;User_message;DATA_TEMPLATE\nA;1;m;[1]\n",
                      "line 2, column 'DATA_TEMPLATE': expected a JSON object, got array"},
        MalformedCase{"InteractionText", "ID;Interaction;User_message\nA;1;m\nA;two;m\n",
                      "line 3, column 'Interaction': not an integer: 'two'"},
        MalformedCase{"InteractionEmpty", "ID;Interaction;User_message\nA;;m\n",
                      "line 2, column 'Interaction'"},
        MalformedCase{"IdEmpty", "ID;Interaction;User_message\n ;1;m\n", "line 2, column 'ID'"},
        MalformedCase{"TesterAi", "ID;Interaction;User_message;Tester AI\nA;1;m;maybe\n",
                      "line 2, column 'Tester AI': expected TRUE or FALSE"},
        MalformedCase{"Type", "ID;Interaction;User_message;Type\nA;1;m;remote\n",
                      "line 2, column 'Type'"},
        MalformedCase{"ToolMatchMode", "ID;Interaction;User_message;Tool_match_mode\nA;1;m;SET\n",
                      "line 2, column 'Tool_match_mode'"},
        MalformedCase{"RepeatZero", "ID;Interaction;User_message;Repeat\nA;1;m;0\n",
                      "line 2, column 'Repeat'"},
        MalformedCase{"Guardrail", "ID;Interaction;User_message;Guardrail\nA;1;m;explode\n",
                      "line 2, column 'Guardrail'"},
        MalformedCase{"MissingColumn", "ID;User_message\nA;m\n", "lacks the column 'Interaction'"},
        MalformedCase{"ExtraField", "ID;Interaction;User_message\nA;1;m;surplus\n",
                      "line 2: the row has 4 fields"},
        MalformedCase{"UnclosedQuote", "ID;Interaction;User_message\nA;1;\"open\n", ""},
        MalformedCase{"Empty", "", "the file is empty"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// run_test_suite in service mode

class ServiceSuiteTest : public ::testing::Test {
 protected:
  // Zeroes the one measured field, so that two runs can be compared byte for byte.
  static std::vector<ResponseData> without_latency(std::vector<ResponseData> results) {
    // The parameter is taken by value, so the caller's vector is left unchanged.
    for (auto& r : results) r.latency_seconds = 0.0;
    return results;
  }
  // Renders each result as "id/repeat/interaction". For example, the second turn of the first
  // repetition of group G2 becomes "G2/1/2".
  static std::vector<std::string> ids_and_turns(const std::vector<ResponseData>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      out.push_back(r.test_id + "/" + std::to_string(r.repeat_iteration) + "/" +
                    std::to_string(r.interaction));
    }
    return out;
  }

  // A single fake service is shared by every run in a test, so tests that run several suites clear
  // or count its requests themselves.
  FakeAgentService service_;
  TempDir dir_;
  testing::JudgeEnv judges_;  // no Azure settings: a judge call would fail
};

// G2 first appears before G1, so G2 runs first. Its turns are ordered by Interaction, and the two
// turn-2 rows keep their file order.
TEST_F(ServiceSuiteTest, GroupsByFirstAppearanceAndOrdersTurnsStably) {
  service_.echo_in_style(ReplyStyle::kMessage);
  const std::string url = service_.url();
  const auto rows = load(
      dir_, {service_row("G2", 2, "g2-second", url), service_row("G1", 1, "g1-only", url),
             service_row("G2", 1, "g2-first", url), service_row("G2", 2, "g2-second-again", url)});
  const auto results = run_test_suite(rows, {.mode = "service"});
  EXPECT_EQ(ids_and_turns(results),
            (std::vector<std::string>{"G2/1/1", "G2/1/2", "G2/1/2", "G1/1/1"}));
  // The request order matches the result order, so turns are sent in sorted order and not in file
  // order.
  EXPECT_EQ(service_.user_messages(),
            (std::vector<std::string>{"g2-first", "g2-second", "g2-second-again", "g1-only"}));
  for (const auto& r : results) {
    ASSERT_TRUE(r.validation.has_value());
    EXPECT_TRUE(r.validation->overall_pass) << r.user_message;
    EXPECT_EQ(r.actual_message, r.user_message);
    // Without a model setting in the options, results carry the label "default".
    EXPECT_EQ(r.model_label, "default");
  }
}

TEST_F(ServiceSuiteTest, MaxGroupsRunsOnlyTheFirstGroups) {
  service_.echo_in_style(ReplyStyle::kMessage);
  const auto rows = load(
      dir_, {service_row("A", 1, "a", service_.url()), service_row("B", 1, "b", service_.url()),
             service_row("C", 1, "c", service_.url())});
  // max_groups counts groups in order of first appearance, so A and B run and C does not.
  EXPECT_EQ(ids_and_turns(run_test_suite(rows, {.max_groups = 2})),
            (std::vector<std::string>{"A/1/1", "B/1/1"}));
  // Zero groups is a valid limit that yields no results.
  EXPECT_TRUE(run_test_suite(rows, {.max_groups = 0}).empty());
  // A limit above the number of groups runs all of them.
  EXPECT_EQ(run_test_suite(rows, {.max_groups = 10}).size(), 3u);
  // A negative group limit and a worker count of zero are rejected with ValueError before anything
  // runs.
  EXPECT_THROW(run_test_suite(rows, {.max_groups = -1}), ValueError);
  EXPECT_THROW(run_test_suite(rows, {.workers = 0}), ValueError);
}

TEST_F(ServiceSuiteTest, RepeatRunsTheGroupAgainAsANewConversation) {
  service_.echo_in_style(ReplyStyle::kMessage);
  auto first = service_row("R", 1, "one", service_.url());
  // Repeat is read from the group's first row. Here it runs the whole two-turn group twice.
  first["Repeat"] = "2";
  first["First_message"] = "reset";
  const auto rows = load(dir_, {first, service_row("R", 2, "two", service_.url())});
  const auto results = run_test_suite(rows, {});
  // Each repetition renumbers nothing. Only repeat_iteration changes, from 1 to 2.
  EXPECT_EQ(ids_and_turns(results), (std::vector<std::string>{"R/1/1", "R/1/2", "R/2/1", "R/2/2"}));
  // First_message "reset" is sent before turn 1 of each repetition but produces no result of its
  // own. That gives six requests for four results.
  EXPECT_EQ(service_.user_messages(),
            (std::vector<std::string>{"reset", "one", "two", "reset", "one", "two"}));
}

// A stop request lets the turn in flight end and starts no other turn, repetition or group.
TEST_F(ServiceSuiteTest, AStopRequestEndsTheRunAfterTheTurnsThatRan) {
  service_.echo_in_style(ReplyStyle::kMessage);
  const std::string url = service_.url();
  auto repeated = service_row("R", 1, "r", url);
  repeated["Repeat"] = "3";
  struct Case {
    std::vector<Cells> rows;
    // The predicate turns true once this many requests have been answered.
    std::size_t stop_after;  // requests answered when the stop comes
    std::vector<std::string> recorded;
  };
  // First case: the stop after two answers prevents a3 and group B. Second case: group B never
  // starts. Third case: R has Repeat 3, so after one turn in each of two repetitions the third
  // repetition and B are skipped. Fourth case: a stop that is already true sends nothing.
  const std::vector<Case> cases = {
      {{service_row("A", 1, "a1", url), service_row("A", 2, "a2", url),
        service_row("A", 3, "a3", url), service_row("B", 1, "b", url)},
       2,
       {"A/1/1", "A/1/2"}},
      {{service_row("A", 1, "a", url), service_row("B", 1, "b", url)}, 1, {"A/1/1"}},
      {{repeated, service_row("B", 1, "b", url)}, 2, {"R/1/1", "R/2/1"}},
      {{service_row("A", 1, "a", url)}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_after);
    // The fake service is shared across cases, so its request count is reset before each run.
    service_.clear_requests();
    const auto rows = load(dir_, c.rows);
    const auto results = run_test_suite(
        rows, {.stop_requested = [&] { return service_.request_count() >= c.stop_after; }});
    EXPECT_EQ(ids_and_turns(results), c.recorded);
    // Exactly stop_after requests were sent, so no turn is started after the predicate turns true.
    EXPECT_EQ(service_.request_count(), c.stop_after);
  }
}

TEST_F(ServiceSuiteTest, AddressHeadersAndClientIdComeFromTheRowOrTheEnvironment) {
  service_.echo_in_style(ReplyStyle::kMessage);
  env::ScopedOverride environment;
  // Environment values act as fallbacks for rows whose API_URL or Headers cells are empty.
  environment.with("VELTRIX_TESTER_API_URL", service_.url("/from-env"))
      .with("VELTRIX_TESTER_HEADERS", R"({"X-Env": "1"})");
  auto with_row_values = service_row("A", 1, "a", service_.url("/from-row?tenant=t"));
  // Headers written with single quotes in the dictionary style are accepted.
  with_row_values["Headers"] = "{'X-Row': 'yes'}";
  // An empty URL makes group B use the environment address and headers.
  auto with_env_values = service_row("B", 1, "b", "");
  const auto rows = load(dir_, {with_row_values, with_env_values});
  run_test_suite(rows, {.service_client_id = "acme"});
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The row URL wins over the environment URL, and its path is kept.
  EXPECT_EQ(requests[0].path, "/from-row");
  // client_id is appended after the row's existing query string.
  EXPECT_EQ(requests[0].query, "tenant=t&client_id=acme");
  EXPECT_EQ(requests[0].header("X-Row"), "yes");
  // Row headers replace the environment headers entirely and are not merged with them.
  EXPECT_FALSE(requests[0].header("X-Env").has_value());
  EXPECT_EQ(requests[1].path, "/from-env");
  // Without a query in the URL, client_id becomes the whole query.
  EXPECT_EQ(requests[1].query, "client_id=acme");
  EXPECT_EQ(requests[1].header("X-Env"), "1");
}

TEST_F(ServiceSuiteTest, AutoModeRunsEachGroupInTheModeOfItsFirstRow) {
  service_.echo_in_style(ReplyStyle::kMessage);
  auto local = service_row("L", 1, "to-local", service_.url());
  local["Type"] = "local";
  auto remote = service_row("S", 1, "to-service", service_.url());
  // "Service" with a capital letter selects service mode. The untyped row U also goes to the
  // service.
  remote["Type"] = "Service";
  auto untyped = service_row("U", 1, "untyped", service_.url());
  const auto results = run_test_suite(load(dir_, {local, remote, untyped}), {.mode = "auto"});
  ASSERT_EQ(results.size(), 3u);
  // A local group in mode auto has no starting agent.
  EXPECT_EQ(results[0].error, "No starting_agent for local mode");
  EXPECT_FALSE(results[0].validation->overall_pass);
  // Only the two service-mode groups sent requests; the local group reached no service.
  EXPECT_EQ(service_.user_messages(), (std::vector<std::string>{"to-service", "untyped"}));
}

TEST_F(ServiceSuiteTest, ToolCallsAndParametersAreJudgedInTheirRenderedForms) {
  service_.reply_in_style(
      ReplyStyle::kAgentResponse,
      {.text = "Sunny",
       .agent = "weather_agent",
       .tool_calls = Json::array(
           {Json{{"name", "get_weather"}, {"arguments", R"({"city": "Lisbon"})"}}, "log_query"}),
       .input_tokens = 12,
       .output_tokens = 3});
  auto row = service_row("W", 1, "weather?", service_.url());
  row["Expected_message"] = "Sunny";
  row["Agent_From"] = "weather_agent";
  // Expected tool calls may be separated by newlines, and actual_tool_calls below holds the names
  // in reply order.
  row["Tool_calls"] = "get_weather\nlog_query";
  // The spacing differs from the reply's arguments, yet parameters_match is true, so parameters
  // are compared as JSON rather than as text.
  row["Parameters"] = R"({ "city" : "Lisbon" })";
  auto wrong = row;
  wrong["Interaction"] = "2";
  // The default exact mode requires the same order, so this row fails on tool calls.
  wrong["Tool_calls"] = "log_query, get_weather";  // order matters in exact mode
  auto wrong_set = wrong;
  wrong_set["Interaction"] = "3";
  // Set mode ignores order, so the same reversed list matches.
  wrong_set["Tool_match_mode"] = "set";
  const auto results = run_test_suite(load(dir_, {row, wrong, wrong_set}), {});
  ASSERT_EQ(results.size(), 3u);
  const auto& ok = results[0];
  ASSERT_TRUE(ok.validation);
  EXPECT_TRUE(ok.validation->overall_pass) << ::testing::PrintToString(ok.validation->errors);
  EXPECT_EQ(ok.validation->parameters_match, true);
  EXPECT_EQ(ok.validation->tool_calls_match, true);
  EXPECT_EQ(ok.validation->sender_match, true);
  // expected_sender is taken from Agent_From, and it matches the replying agent, which gives
  // sender_match true.
  EXPECT_EQ(ok.expected_sender, "weather_agent");
  EXPECT_EQ(ok.actual_tool_calls, (std::vector<std::string>{"get_weather", "log_query"}));
  EXPECT_EQ(ok.input_tokens, 12);
  EXPECT_EQ(results[1].validation->tool_calls_match, false);
  EXPECT_EQ(results[2].validation->tool_calls_match, true);
}

TEST_F(ServiceSuiteTest, AValidationThatRaisesIsRecordedAndLoggedOncePerMessage) {
  service_.echo_in_style(ReplyStyle::kMessage);
  std::vector<Cells> rows;
  for (int n = 1; n <= 3; ++n) {
    auto row = service_row("J", n, "m" + std::to_string(n), service_.url());
    // Tester AI TRUE asks for a judge. Because JudgeEnv has no Azure settings, the judge call
    // throws.
    row["Tester AI"] = "TRUE";  // the judges need Azure OpenAI, which is not configured
    rows.push_back(row);
  }
  auto exact = service_row("K", 1, "exact", service_.url());
  rows.push_back(exact);
  logging::LogCapture capture;
  const auto results = run_test_suite(load(dir_, rows), {});
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // When validation throws, the result has no validation object and carries the error text with
    // a "validation failed: " prefix.
    EXPECT_FALSE(results[i].validation.has_value());
    ASSERT_TRUE(results[i].error.has_value());
    EXPECT_THAT(*results[i].error, HasSubstr("validation failed: "));
  }
  // The exact-comparison row in group K still validates and passes after group J's failures.
  EXPECT_TRUE(results[3].validation->overall_pass);
  const auto errors = capture.messages("veltrix_tester.utils", logging::Level::kError);
  // Three failing validations produce a single logged error.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Validation could not run"));
}

TEST_F(ServiceSuiteTest, FourWorkersWriteTheSameResultsFileAsOne) {
  // Later groups answer sooner, so concurrent groups finish out of order.
  service_.reply_with([](const ReceivedRequest& request) {
    const std::string message = testing::user_message_of(request.payload());
    // Messages have the form "g<digit>t<turn>", so message[1] is the group digit. For "g7t2",
    // group 7 sleeps 5*(9-7) = 10 ms, group 9 sleeps 0 ms and group 0 sleeps 45 ms.
    const int group = message[1] - '0';
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (9 - group)));
    return FakeReply::json(testing::styled_reply_body(
        ReplyStyle::kAgentResponse,
        {.text = "reply to " + message, .agent = "agent" + std::to_string(group % 3)}));
  });
  std::vector<Cells> rows;
  // Rows are written from group 9 down to group 0 and from turn 3 down to turn 1. Results must
  // still be grouped by first appearance and sorted by turn.
  for (int group = 9; group >= 0; --group) {
    for (int turn = 3; turn >= 1; --turn) {
      auto row =
          service_row("G" + std::to_string(group), turn,
                      "g" + std::to_string(group) + "t" + std::to_string(turn), service_.url());
      // Turn 2 expects text the reply never has, so every group has a failing row. Agents
      // alternate through agent0, agent1 and agent2.
      row["Expected_message"] = turn == 2 ? "no match" : "reply to " + row["User_message"];
      row["Agent_to"] = "agent0";
      row["Bucket"] = "B" + std::to_string(turn);
      rows.push_back(row);
    }
  }
  const auto loaded = load(dir_, rows);
  // Latency is the only field that differs between runs, so zeroing it lets the two files be
  // compared byte for byte.
  const auto sequential = without_latency(run_test_suite(loaded, {.workers = 1}));
  const auto concurrent = without_latency(run_test_suite(loaded, {.workers = 4}));
  // Ten groups of three turns give 30 results.
  ASSERT_EQ(sequential.size(), 30u);
  save_results(sequential, dir_.path() / "one.csv");
  save_results(concurrent, dir_.path() / "four.csv");
  EXPECT_EQ(TempDir::read(dir_.path() / "one.csv"), TempDir::read(dir_.path() / "four.csv"));
  // G9 appears first in the file, so it leads even though it is not the last to finish. G0's turn
  // 3 is last.
  EXPECT_EQ(ids_and_turns(concurrent).front(), "G9/1/1");
  EXPECT_EQ(ids_and_turns(concurrent).back(), "G0/1/3");
}

// ---------------------------------------------------------------------------------------------
// run_test_suite in local mode

class LocalSuiteTest : public ::testing::Test {
 protected:
  // Installs the bundled hooks before each test so that local runs have them.
  void SetUp() override { hooks::install_bundled(); }

  testing::FakeChatService chat_;
  testing::RuntimeEnv runtime_{chat_, "gpt-test"};
  TempDir dir_;
  testing::JudgeEnv judges_;
};

TEST_F(LocalSuiteTest, GroupsRunOnWorkerThreadsWithTheStartingAgent) {
  // Echoes the content of the last chat message, so a message "hello 2" gets the reply "echo:
  // hello 2".
  chat_.set_handler([](const testing::RecordedRequest& request) {
    const Json& messages = request.json["messages"];
    return testing::ChatReply::text("echo: " + messages.back()["content"].get<std::string>());
  });
  const auto agent = agents::Agent::create({.name = "Triage"});
  std::vector<Cells> rows;
  for (int group = 0; group < 4; ++group) {
    rows.push_back({{"ID", "L" + std::to_string(group)},
                    {"Interaction", "1"},
                    {"User_message", "hello " + std::to_string(group)},
                    {"Expected_message", "echo: hello " + std::to_string(group)},
                    {"Agent_to", "Triage"},
                    {"Tester AI", "FALSE"}});
  }
  // Four groups on three workers still return results in group order, L0 to L3.
  const auto results =
      run_test_suite(load(dir_, rows), {.mode = "local", .starting_agent = agent, .workers = 3});
  ASSERT_EQ(results.size(), 4u);
  for (int group = 0; group < 4; ++group) {
    EXPECT_EQ(results[group].test_id, "L" + std::to_string(group));
    EXPECT_TRUE(results[group].validation->overall_pass)
        << ::testing::PrintToString(results[group].validation->errors);
  }
}

TEST_F(LocalSuiteTest, AnErrorThatEscapesAGroupEndsTheRun) {
  const auto agent = agents::Agent::create({.name = "Triage"});
  // The runner_run hook is held by no_runner for this test's scope. Each local group then fails
  // with an error that is not caught per group.
  hooks::ScopedHook no_runner(hooks::table().runner_run);
  std::vector<Cells> rows;
  for (int group = 0; group < 6; ++group) {
    rows.push_back({{"ID", "E" + std::to_string(group)},
                    {"Interaction", "1"},
                    {"User_message", "x"},
                    {"Tester AI", "FALSE"}});
  }
  const auto loaded = load(dir_, rows);
  // Unlike the missing starting agent in the auto-mode test, this error propagates out of
  // run_test_suite as LoadError with one worker and with four.
  for (const std::int64_t workers : {1, 4}) {
    EXPECT_THROW(
        run_test_suite(loaded, {.mode = "local", .starting_agent = agent, .workers = workers}),
        LoadError);
  }
}

// ---------------------------------------------------------------------------------------------
// save_results

ResponseData sample_result() {
  // The comma, the quotes and the newline in these values exercise quoting in the comma-separated
  // results file.
  ResponseData r;
  r.test_id = "T,1";
  r.interaction = 2;
  r.repeat_iteration = 1;
  r.label = "say \"hi\"";
  r.bucket = "B1";
  r.user_message = "line one\nline two";
  r.expected_message = "ok";
  r.actual_message = "ok";
  r.expected_sender = "billing";
  r.actual_tool_calls = {"a", "b"};
  // The non-ASCII "ü" must be written as-is, as the read-back check of actual_parameters shows.
  r.actual_parameters = json::parse(R"({"k": "ü"})");
  r.latency_seconds = 0.25;
  r.input_tokens = 10;
  r.output_tokens = 2;
  case_verifier::ValidationResult v;
  v.content_match = true;
  // A failed sender match shows up as the failure dimension "handoff_failure" in the results file.
  v.sender_match = false;
  v.overall_pass = false;
  // tool_calls_match is left unset, so its cell must be empty rather than False.
  v.errors = {"Sender mismatch: x", "second"};
  r.validation = v;
  return r;
}

TEST(SaveResults, WritesTheHeaderBooleansAndEmptyCellsForNone) {
  TempDir dir;
  ResponseData unvalidated;
  unvalidated.test_id = "T2";
  unvalidated.error = "boom";
  const auto path = dir.path() / "results.csv";
  // The second result has an error but no validation.
  save_results({sample_result(), unvalidated}, path);

  std::vector<std::vector<std::string>> records;
  // Reading back with ',' as the separator gives the header plus one record per result.
  csv::for_each_record(path, ',', [&](const csv::Record& r) { records.push_back(r.strings()); });
  ASSERT_EQ(records.size(), 3u);
  // The header is exactly RESULT_COLUMNS in order.
  EXPECT_EQ(records[0],
            std::vector<std::string>(std::begin(RESULT_COLUMNS), std::end(RESULT_COLUMNS)));
  // Maps each column name to its cell, so the checks below do not depend on column positions.
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
  for (std::size_t i = 0; i < records[0].size(); ++i) {
    first[records[0][i]] = records[1][i];
    second[records[0][i]] = records[2][i];
  }
  EXPECT_EQ(first["test_id"], "T,1");
  EXPECT_EQ(first["label"], "say \"hi\"");
  EXPECT_EQ(first["user_message"], "line one\nline two");
  EXPECT_EQ(first["expected_sender"], "billing");
  // actual_sender was never set, so its cell is empty.
  EXPECT_EQ(first["actual_sender"], "");
  // Tool calls are joined with ", ", while errors below are joined with a newline.
  EXPECT_EQ(first["actual_tool_calls"], "a, b");
  EXPECT_EQ(first["actual_parameters"], R"({"k": "ü"})");
  // Booleans are written capitalised, as True and False.
  EXPECT_EQ(first["content_match"], "True");
  EXPECT_EQ(first["sender_match"], "False");
  EXPECT_EQ(first["tool_calls_match"], "");
  EXPECT_EQ(first["overall_pass"], "False");
  EXPECT_EQ(first["failure_dimensions"], "handoff_failure");
  EXPECT_EQ(first["errors"], "Sender mismatch: x\nsecond");
  EXPECT_EQ(first["latency_seconds"], "0.25");
  EXPECT_EQ(first["input_tokens"], "10");
  EXPECT_EQ(first["error"], "");
  // Without a validation every verdict is empty and the interaction did not pass.
  EXPECT_EQ(second["content_match"], "");
  // Without a validation, overall_pass is still written as False rather than left empty.
  EXPECT_EQ(second["overall_pass"], "False");
  EXPECT_EQ(second["error"], "boom");

  // The KPI builder reads it back.
  const scorecard::Scorecard card(path);
  // The scorecard counts both rows, including the unvalidated one, as interactions.
  EXPECT_EQ(card.generate_report_dict()["overall"]["total_interactions"], 2);
}

TEST(SaveResults, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Pre-written content checks that the file is replaced whole and not appended to.
  const auto path = dir.write("results.csv", "old content");
  save_results({sample_result()}, path);
  EXPECT_THAT(TempDir::read(path), ::testing::StartsWith("test_id,interaction,"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The directory holds only the target file afterwards, so no temporary file is left next to it.
  EXPECT_EQ(names, std::vector<std::string>{"results.csv"});
}

TEST(SaveResults, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  // A missing parent directory makes the write fail with FileSystemError.
  EXPECT_THROW(save_results({sample_result()}, dir.path() / "missing" / "r.csv"), FileSystemError);
  // The target is a folder: the rename fails and the temporary file is removed.
  std::filesystem::create_directory(dir.path() / "taken.csv");
  EXPECT_THROW(save_results({sample_result()}, dir.path() / "taken.csv"), FileSystemError);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // The single entry is the taken.csv directory itself, and it stays empty.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "taken.csv"));
}

}  // namespace
}  // namespace veltrix_tester::utils

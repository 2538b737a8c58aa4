// The orchestrator in-process: path forms, client discovery, the not-found messages, the run loop
// and one suite run against the fake agent service, with a fixed clock for the output names.
#include "veltrix_tester/conductor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "agents/agents.h"
#include "fakes/fake_agent_service.h"
#include "fakes/fake_chat_service.h"
#include "support/cout_capture.h"
#include "support/judge_env.h"
#include "support/program_output.h"
#include "support/runtime_env.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/hooks.h"

namespace veltrix_tester::conductor {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using logging::LogCapture;
using testing::CoutCapture;
using ::testing::ElementsAre;
using testing::FakeAgentService;
using ::testing::HasSubstr;
using testing::names_in;
using testing::ReplyStyle;
using ::testing::StartsWith;
using testing::TempDir;

// Test clock whose wall time never moves while its monotonic reading still comes from
// system_clock(), so elapsed durations keep advancing but every output name built from now() gets
// the same stamp.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::time_t seconds) : seconds_(seconds) {}
  // Monotonic time is passed through, so only the wall clock is frozen.
  double monotonic_seconds() const override { return system_clock().monotonic_seconds(); }
  std::chrono::system_clock::time_point now() const override {
    // Every call gives back the same instant; this is what makes the output names of back-to-back
    // runs collide in the same-second test.
    return std::chrono::system_clock::from_time_t(seconds_);
  }

 private:
  std::time_t seconds_;
};

// 2026-03-04 05:06:07 local time.
std::time_t fixed_time() {
  // std::tm counts years from 1900 and months from 0, so tm_year and tm_mon hold those offsets,
  // not calendar numbers.
  std::tm local{};
  local.tm_year = 126;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 7;
  // A value of -1 lets mktime work out daylight saving itself; a fixed 0 could shift the hour
  // whenever local time is in summer time, and the stamp would no longer match kStamp.
  local.tm_isdst = -1;
  return std::mktime(&local);
}
// The fields of fixed_time() written as YYYYMMDD_HHMMSS, the stamp that output names are expected
// to end with.
constexpr const char* kStamp = "20260304_050607";

// A test-case CSV of `turns` service turns of group T1, each expecting the echo of its message
// by exact comparison; `fail_turn` (1-based, 0 for none) expects something else.
std::string service_csv(const std::string& url, int turns = 2, int fail_turn = 0) {
  // Only the header is fixed; every row below shares group T1 and the same URL column.
  std::string csv =
      "ID;Interaction;User_message;Expected_message;Tester AI;DATA_TEMPLATE;API_URL\n";
  // For example, turns=4 and fail_turn=3 gives rows msg1..msg4, where row 3 expects "something
  // else"; an echoing service then passes 3 of 4 turns, the 75.0% seen later.
  for (int n = 1; n <= turns; ++n) {
    const std::string message = "msg" + std::to_string(n);
    // The DATA_TEMPLATE cell is CSV-quoted JSON with doubled quotes; it carries from.id "u1",
    // which the session-prefix test expects to come back prefixed.
    csv += "T1;" + std::to_string(n) + ";" + message + ";" +
           (n == fail_turn ? "something else" : message) +
           R"(;FALSE;"{""message"": """", ""from"": {""id"": ""u1""}}";)" + url + "\n";
  }
  // Rows end with "\n" and no trailing blank line.
  return csv;
}

// ---------------------------------------------------------------------------------------------
// Path forms and client discovery

TEST(JoinPath, TheWorkingFolderAddsNoPrefix) {
  // "." is dropped instead of giving "./acme", while any other folder is joined normally.
  EXPECT_EQ(_join(".", "acme").string(), "acme");
  EXPECT_EQ(_join("data", "acme").string(), "data/acme");
}

// The rules are tried in order: Desempenho_<client>.csv, then Desempenho_agentes_local.csv, then
// the folder's single .csv.
TEST(ResolveClientCsv, FirstMatchingRuleWins) {
  TempDir dir;
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> expected;
  };
  // "desempenho_ACME.csv" is found only by the third rule, so the name match is case-sensitive;
  // "upper.CSV" is not counted as a CSV at all, so the extension check is case-sensitive too.
  const std::vector<Case> cases = {
      {{"Desempenho_acme.csv", "Desempenho_agentes_local.csv", "x.csv"}, "Desempenho_acme.csv"},
      {{"Desempenho_agentes_local.csv", "x.csv"}, "Desempenho_agentes_local.csv"},
      {{"only.csv", "notes.txt"}, "only.csv"},
      {{".hidden.csv"}, ".hidden.csv"},
      {{"desempenho_ACME.csv"}, "desempenho_ACME.csv"},  // rule 3: the folder's only CSV
      {{"a.csv", "b.csv"}, std::nullopt},
      {{"upper.CSV", "notes.txt"}, std::nullopt},
      {{}, std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own caseN/acme folder, so files from earlier cases cannot change the
    // outcome of later ones.
    const fs::path folder = dir.path() / ("case" + std::to_string(index++)) / "acme";
    fs::create_directories(folder);
    for (const auto& file : c.files)
      dir.write(fs::relative(folder / file, dir.path()).string(), "x");
    const auto found = _resolve_client_csv(folder, "acme");
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << *c.expected;
      EXPECT_EQ(*found, folder / *c.expected);
    } else {
      EXPECT_FALSE(found.has_value()) << (found ? found->string() : "");
    }
  }
}

// "empty" has no CSV, "two" is ambiguous and "stray.csv" is no folder, so all three are left out;
// ".dot" and the symlink "linked" are kept.
TEST(BuildClientCsvMap, KeepsTheListingOrderAndSkipsWhatIsNoClient) {
  TempDir dir;
  for (const std::string name : {"zeta", "alpha", "mid", ".dot"}) {
    dir.write("data/" + name + "/cases.csv", "x");
  }
  dir.write("data/empty/readme.txt", "x");
  dir.write("data/two/a.csv", "x");
  dir.write("data/two/b.csv", "x");
  dir.write("data/stray.csv", "x");
  fs::create_directory_symlink(dir.path() / "data" / "alpha", dir.path() / "data" / "linked");

  std::vector<std::string> listed;
  // The expected order is taken from the same directory listing rather than sorted, because the
  // map keeps listing order and listing order is not alphabetical.
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    const std::string name = entry.path().filename().string();
    if (name != "empty" && name != "two" && name != "stray.csv") listed.push_back(name);
  }
  const ClientCsvMap map = _build_client_csv_map(dir.path() / "data");
  std::vector<std::string> names;
  for (const auto& [name, csv] : map) {
    names.push_back(name);
    // The symlinked client maps to a path under its own name, data/linked, not under the folder it
    // points to.
    EXPECT_EQ(csv, dir.path() / "data" / name / "cases.csv");
  }
  EXPECT_EQ(names, listed);
  // zeta, alpha, mid, .dot and linked.
  EXPECT_EQ(names.size(), 5u);
}

TEST(BuildClientCsvMap, AnUnusableDataFolderGivesAnEmptyMapAndADebugLine) {
  TempDir dir;
  const fs::path file = dir.write("plain-file", "x");
  // A missing path and a regular file both fail iteration in the same way.
  for (const fs::path& data_dir : {dir.path() / "missing", file}) {
    LogCapture capture;
    EXPECT_TRUE(_build_client_csv_map(data_dir).empty());
    const auto lines = capture.messages("veltrix_tester", Level::kDebug);
    // Exactly one debug line per failure; the text after the colon comes from the filesystem error
    // and is not checked.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Cannot iterate data_dir " + data_dir.string() + ": "));
  }
}

TEST(BuildClientCsvMap, AnUnreadableClientFolderIsSkippedWithADebugLine) {
  // Root ignores permission bits, so the locked folder would be read and the test would mean
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  dir.write("data/locked/Desempenho_locked.csv", "x");
  dir.write("data/open/cases.csv", "x");
  fs::permissions(dir.path() / "data" / "locked", fs::perms::none);
  LogCapture capture;
  const ClientCsvMap map = _build_client_csv_map(dir.path() / "data");
  // Permissions are restored before any assertion, so a failing ASSERT cannot leave a folder that
  // TempDir cannot remove.
  fs::permissions(dir.path() / "data" / "locked", fs::perms::owner_all);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "open");
  EXPECT_THAT(capture.messages("veltrix_tester", Level::kDebug),
              ElementsAre(StartsWith("Skipping unreadable subdir " +
                                     (dir.path() / "data" / "locked").string() + ": ")));
}

TEST(BuildClientCsvMap, AnEntryThatCannotBeExaminedIsSkipped) {
  TempDir dir;
  dir.write("data/open/cases.csv", "x");
  // A symlink to itself: examining it fails with too many levels of links, and the map must skip
  // it without throwing.
  fs::create_directory_symlink(dir.path() / "data" / "loop", dir.path() / "data" / "loop");
  const ClientCsvMap map = _build_client_csv_map(dir.path() / "data");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "open");
}

TEST(SafeNames, ReplaceOnlyTheCharactersThatWouldLeaveTheFolder) {
  // Only '/', '\\' and NUL are replaced; the length 7 keeps the embedded NUL in the string, and
  // ':' and ".." survive.
  EXPECT_EQ(_safe_client_name(std::string("a/b\\c\0d", 7)), "a_b_c_d");
  EXPECT_EQ(_safe_client_name("acme:1..x"), "acme:1..x");
  // Model names replace '/' and ':' but keep '\\', the reverse of the client rule for those two
  // characters.
  EXPECT_EQ(_safe_model("openai/gpt-4o-dialect-on"), "openai_gpt-4o-dialect-on");
  EXPECT_EQ(_safe_model("org/m:1\\x"), "org_m_1\\x");
}

// ---------------------------------------------------------------------------------------------
// TestLocal: construction, _resolve_csv, dialect states and labels

TEST(TestLocalConstruction, KeepsARelativeDataFolderAndDefaultsTheOutputFolder) {
  TempDir dir;
  // The data folder is normalised ("./some//data/" becomes "some/data") but stays relative;
  // nothing is read at construction.
  TestLocal local({.mode = "service", .client = "all", .data_dir = "./some//data/"});
  EXPECT_EQ(local.data_dir().string(), "some/data");
  EXPECT_EQ(local.output_dir(), fs::current_path() / "results");
  EXPECT_TRUE(local.client_csv_map().empty());
  EXPECT_FALSE(local.service_dialect_warned());
  EXPECT_FALSE(local.optim_cache_warned());
  // "some/data" does not exist, so a run over all clients cannot list any and throws.
  EXPECT_THROW(local.run(), FileNotFoundError);  // "all" needs a data folder that is there
}

// With one model no warning is logged; with two or more, exactly one is logged however many models
// there are.
TEST(TestLocalConstruction, WarnsOnceAboutOneShadowLogForSeveralModels) {
  for (const std::vector<std::string>& models :
       {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"}}) {
    LogCapture capture;
    const TestLocal local({.mode = "service",
                           .client = "all",
                           .data_dir = "missing",
                           .models = models,
                           .groundedness_shadow = fs::path("shadow.ndjson")});
    const auto warnings = capture.messages("veltrix_tester", Level::kWarning);
    EXPECT_EQ(warnings.size(), models.size() >= 2 ? 1u : 0u);
    if (!warnings.empty()) {
      EXPECT_THAT(warnings[0], StartsWith("--groundedness-shadow with --models: the SAME"));
    }
  }
}

// The available-client list comes from the map, built once at construction.
TEST(ResolveCsv, GivesTheOverrideTheMappedFileOrAPortugueseError) {
  TempDir dir;
  dir.write("data/beta/Desempenho_beta.csv", "x");
  dir.write("data/gamma/cases.csv", "x");
  const TestLocal local({.mode = "service", .client = "all", .data_dir = dir.path() / "data"});
  EXPECT_EQ(local._resolve_csv("beta"), dir.path() / "data" / "beta" / "Desempenho_beta.csv");

  std::vector<std::string> quoted;
  for (const auto& [name, csv] : local.client_csv_map()) quoted.push_back("'" + name + "'");
  // Quoted in map order, which is listing order; the folder holds exactly beta and gamma.
  const std::string available = "[" + quoted[0] + ", " + quoted[1] + "]";
  try {
    // A name with a quote shows that the name is put in double quotes and into the folder path
    // unchanged, not escaped.
    local._resolve_csv("o'brien");
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "CSV não encontrado para o cliente \"o'brien\". Procurando em " +
                  (dir.path() / "data" / "o'brien").string() +
                  " (Desempenho_o'brien.csv ou Desempenho_agentes_local.csv, ou um único .csv na "
                  "pasta). Clientes disponíveis: " +
                  available + ". Use --csv para indicar o arquivo.");
  }

  // The map was built before this removal and still holds gamma, so resolution returns the mapped
  // path and fails with the shorter English message instead of the Portuguese one.
  fs::remove(dir.path() / "data" / "gamma" / "cases.csv");
  try {
    local._resolve_csv("gamma");
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "CSV not found: " + (dir.path() / "data" / "gamma" / "cases.csv").string());
  }

  const TestLocal with_override({.mode = "service",
                                 .client = "x",
                                 .data_dir = dir.path() / "data",
                                 .csv_path = fs::path("nowhere.csv")});
  // An explicit CSV path is returned unchanged for any client and is not checked for existence.
  EXPECT_EQ(with_override._resolve_csv("anyone"), fs::path("nowhere.csv"));

  // A relative "data" that does not exist gives an empty map, so the message lists no clients.
  const TestLocal empty({.mode = "service", .client = "x", .data_dir = "data"});
  try {
    empty._resolve_csv("acme");
    FAIL();
  } catch (const FileNotFoundError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Procurando em data/acme ("));
    EXPECT_THAT(error.what(), HasSubstr("Clientes disponíveis: []."));
  }
}

TEST(DialectStates, FollowTheDialectModeExactly) {
  // Matching is exact: "ON" and "" fall back to the single undecided state of "auto", and "both"
  // runs on before off.
  const std::vector<std::pair<std::string, std::vector<std::optional<bool>>>> cases = {
      {"auto", {std::nullopt}}, {"on", {true}},         {"off", {false}},
      {"both", {true, false}},  {"ON", {std::nullopt}}, {"", {std::nullopt}}};
  for (const auto& [mode, states] : cases) {
    const TestLocal local(
        {.mode = "service", .client = "x", .data_dir = "d", .dialect_mode = mode});
    EXPECT_EQ(local._dialect_states(), states) << mode;
  }
  EXPECT_EQ(TestLocal::_label_with_dialect("default", std::nullopt), "default");
  EXPECT_EQ(TestLocal::_label_with_dialect("gpt-4.1", true), "gpt-4.1-dialect-on");
  EXPECT_EQ(TestLocal::_label_with_dialect("gpt-4.1", false), "gpt-4.1-dialect-off");
}

// ---------------------------------------------------------------------------------------------
// Suite runs against the fake agent service

class SuiteRunTest : public ::testing::Test {
 protected:
  // Echoing each message back makes every row of service_csv pass unless fail_turn sets a
  // different expectation.
  SuiteRunTest() { service_.echo_in_style(ReplyStyle::kMessage); }

  // Only fields left empty are filled in, so each test sets just what it checks; outputs go under
  // the temp folder, and the frozen clock makes every name end in kStamp.
  TestLocal make(TestLocalSettings settings) {
    if (settings.mode.empty()) settings.mode = "service";
    if (settings.client.empty()) settings.client = "acme";
    if (settings.data_dir.empty()) settings.data_dir = dir_.path() / "data";
    if (!settings.output_dir) settings.output_dir = dir_.path() / "out";
    return TestLocal(std::move(settings), clock_);
  }
  fs::path out() const { return dir_.path() / "out"; }

  FakeAgentService service_;
  TempDir dir_;
  FixedClock clock_{fixed_time()};
  testing::JudgeEnv judges_;
};

// The run's stem is client, mode, label and stamp, with "default" as the label when no model is
// given.
TEST_F(SuiteRunTest, AServiceRunWritesItsThreeOutputsAndLogsItsSteps) {
  const fs::path csv = dir_.write("data/acme/Desempenho_acme.csv", service_csv(service_.url()));
  TestLocal local = make({});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local._run_single("acme", "service"), 0);

  const std::string stem = std::string("acme_service_default_") + kStamp;
  EXPECT_THAT(names_in(out()),
              ElementsAre("charts_" + stem, "detailed_kpi_report_" + stem + ".json",
                          "results_" + stem + ".csv"));
  EXPECT_FALSE(names_in(out() / ("charts_" + stem)).empty());
  const auto lines = capture.messages("veltrix_tester", Level::kInfo);
  // Exactly four info lines: load, row count, KPI pass rate and charts; anything else logged at
  // info would break this count.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Loading test cases from " + csv.string());
  EXPECT_EQ(lines[1], "Loaded 2 rows");
  EXPECT_EQ(lines[2], "KPI report: pass_rate=100.0%");
  EXPECT_THAT(lines[3], StartsWith("Charts: "));
  EXPECT_THAT(lines[3], HasSubstr(" generated in " + (out() / ("charts_" + stem)).string()));
  EXPECT_THAT(cout.text(), HasSubstr("--- [T1] Interaction 1 (iter 1) [PASS] ---"));
  EXPECT_THAT(cout.text(), HasSubstr("--- [T1] Interaction 2 (iter 1) [PASS] ---"));
  // The service run passes no client id unless one is set.
  EXPECT_EQ(service_.last_request().query, "");
}

TEST_F(SuiteRunTest, OneFailedInteractionMakesTheRunFail) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 4, 3));
  TestLocal local = make({.service_client_id = "cid"});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  // Turn 3 of 4 fails, 3/4 = 75.0%, and one failed interaction is enough for exit code 1.
  EXPECT_EQ(local._run_single("acme", "service"), 1);
  EXPECT_THAT(capture.messages("veltrix_tester", Level::kInfo),
              ::testing::Contains("KPI report: pass_rate=75.0%"));
  // A configured client id is sent as the client_id query parameter.
  EXPECT_EQ(service_.last_request().query, "client_id=cid");
}

TEST_F(SuiteRunTest, AnEmptySuiteStillWritesItsResultsAndPasses) {
  // A header with no rows yields zero results, which still counts as a pass.
  dir_.write("data/acme/cases.csv", "ID;Interaction;User_message\n");
  TestLocal local = make({.charts = false});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  // Mode "auto" appears in the stem as given.
  EXPECT_EQ(local._run_single("acme", "auto"), 0);
  EXPECT_THAT(cout.text(), HasSubstr("No test results to summarize."));
  const std::string stem = std::string("acme_auto_default_") + kStamp;
  EXPECT_THAT(names_in(out()),
              ElementsAre("detailed_kpi_report_" + stem + ".json", "results_" + stem + ".csv"));
  for (const auto& line : capture.messages("veltrix_tester")) {
    EXPECT_THAT(line, ::testing::Not(StartsWith("Charts")));
  }
}

TEST_F(SuiteRunTest, AKpiFailureLeavesTheResultsAndTheExitCodeAlone) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 2, 2));
  const std::string stem = std::string("acme_service_default_") + kStamp;
  // A folder sitting where the KPI report must be written makes KPI generation fail.
  fs::create_directories(out() / ("detailed_kpi_report_" + stem + ".json"));
  TestLocal local = make({});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  // The exit code of 1 comes from the failing turn 2, not from the KPI error.
  EXPECT_EQ(local._run_single("acme", "service"), 1);
  EXPECT_TRUE(fs::is_regular_file(out() / ("results_" + stem + ".csv")));
  // No charts are made once the KPI step has failed.
  EXPECT_FALSE(fs::exists(out() / ("charts_" + stem)));
  const auto warnings = capture.messages("veltrix_tester", Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("KPI generation failed: "));
}

TEST_F(SuiteRunTest, AChartFailureIsAWarningOnly) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url()));
  const std::string stem = std::string("acme_service_default_") + kStamp;
  fs::create_directories(out());
  // A plain file takes the charts folder's name, so creating the folder fails while the results
  // and report are still written.
  dir_.write(fs::relative(out() / ("charts_" + stem), dir_.path()).string(), "a file in the way");
  TestLocal local = make({});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local._run_single("acme", "service"), 0);
  const auto warnings = capture.messages("veltrix_tester", Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("Chart generation failed: "));
}

TEST_F(SuiteRunTest, OutputNamesUseSafeFormsOfTheClientAndTheLabel) {
  const fs::path csv = dir_.write("cases.csv", service_csv(service_.url()));
  TestLocal local = make({.client = "x", .csv_path = csv, .charts = false});
  CoutCapture cout;
  // A client name with "..", '/' and '\\' and a label with '/' and ':' show both sanitising rules
  // at work in one stem.
  EXPECT_EQ(local._run_single("../up/..\\x", "service", {.model_label = "org/gpt:4o-dialect-on"}),
            0);
  const std::string stem = std::string(".._up_.._x_service_org_gpt_4o-dialect-on_") + kStamp;
  EXPECT_THAT(names_in(out()),
              ElementsAre("detailed_kpi_report_" + stem + ".json", "results_" + stem + ".csv"));
  // Only the CSV and "out" exist in the temp folder, so no output escaped upward through "..".
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("cases.csv", "out"));
}

TEST_F(SuiteRunTest, ALocalRunWhoseNetworkCannotBeLoadedLogsAnErrorAndWritesNothing) {
  const fs::path csv = dir_.write("cases.csv", service_csv(service_.url()));
  // csv_path is set so that CSV lookup succeeds and the failure can only come from loading the
  // network.
  TestLocal local = make({.csv_path = csv});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local._run_single("no-such-client", "local"), 1);
  const auto errors = capture.messages("veltrix_tester", Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Failed to load agent network for no-such-client: Unknown "
                                    "client: 'no-such-client'"));
  // The error stops the run before the output folder is even created, before any console output
  // and before any request.
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(cout.text(), "");
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(SuiteRunTest, ALocalRunWithAStartingAgentOverrideRunsThatAgent) {
  // The bundled hooks are installed so that local mode can build the override agent.
  hooks::install_bundled();
  testing::FakeChatService chat;
  testing::RuntimeEnv runtime(chat, "gpt-test");
  // Two queued replies equal to msg1 and msg2, so both turns pass through the chat service.
  chat.push_all({testing::ChatReply::text("msg1"), testing::ChatReply::text("msg2")});
  dir_.write("data/acme/cases.csv", service_csv(service_.url()));
  TestLocal local = make({.charts = false});
  CoutCapture cout;
  EXPECT_EQ(local._run_single("acme", "local",
                              {.starting_agent_override = agents::Agent::create({.name = "Solo"})}),
            0);
  EXPECT_EQ(chat.request_count(), 2u);
  // Local mode talks to the chat service only; the agent service gets nothing.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(SuiteRunTest, DialectBothInServiceModeRunsTwiceWithTheStateInThePayload) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 1));
  // With one turn per run, "both" yields exactly two payloads, on first and off second.
  TestLocal local = make({.dialect_mode = "both", .charts = false});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  EXPECT_EQ(local._run_for_client("acme", "service"), 0);
  std::vector<std::string> dialect_lines;
  for (const auto& line : capture.messages("veltrix_tester", Level::kInfo)) {
    if (line.rfind("=== Run:", 0) == 0) dialect_lines.push_back(line);
  }
  EXPECT_THAT(dialect_lines,
              ElementsAre("=== Run: dialect=True ===", "=== Run: dialect=False ==="));
  const auto payloads = service_.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["prompt_dialect_enabled"], true);
  EXPECT_EQ(payloads[1]["prompt_dialect_enabled"], false);
  // The labels become default-dialect-on and default-dialect-off, keeping the two runs' outputs
  // apart.
  EXPECT_THAT(
      names_in(out()),
      ElementsAre(
          std::string("detailed_kpi_report_acme_service_default-dialect-off_") + kStamp + ".json",
          std::string("detailed_kpi_report_acme_service_default-dialect-on_") + kStamp + ".json",
          std::string("results_acme_service_default-dialect-off_") + kStamp + ".csv",
          std::string("results_acme_service_default-dialect-on_") + kStamp + ".csv"));
}

TEST_F(SuiteRunTest, RunsOfOneLabelInTheSameSecondKeepTheirOwnOutputs) {
  // Two benchmark specs of one model: the same label, and the clock stands still.
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 1));
  // A file already holding suffix _2 shows that numbering skips names already taken instead of
  // overwriting them.
  dir_.write("out/results_acme_service_gpt-4o_" + std::string(kStamp) + "_2.csv", "kept");
  // Both specs give the label gpt-4o, and the frozen clock gives both runs the same stem.
  TestLocal local = make({.models = std::vector<std::string>{"gpt-4o", "gpt-4o:openai"}});
  CoutCapture cout;
  EXPECT_EQ(local._run_for_client("acme", "service"), 0);

  const std::string stem = std::string("acme_service_gpt-4o_") + kStamp;
  // The first run takes the bare stem and the second jumps past the existing _2 to _3, for all
  // three kinds of output.
  EXPECT_THAT(names_in(out()),
              ElementsAre("charts_" + stem, "charts_" + stem + "_3",
                          "detailed_kpi_report_" + stem + ".json",
                          "detailed_kpi_report_" + stem + "_3.json", "results_" + stem + ".csv",
                          "results_" + stem + "_2.csv", "results_" + stem + "_3.csv"));
  // The pre-existing file is left untouched.
  EXPECT_EQ(TempDir::read(out() / ("results_" + stem + "_2.csv")), "kept");
  for (const std::string& name : {stem, stem + "_3"}) {
    // The model label appears as a column value in each run's results.
    EXPECT_THAT(TempDir::read(out() / ("results_" + name + ".csv")), HasSubstr(",gpt-4o,"));
    EXPECT_FALSE(names_in(out() / ("charts_" + name)).empty());
  }
}

TEST_F(SuiteRunTest, TheSessionPrefixReachesThePayload) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 1));
  TestLocal local = make({.session_prefix = "bench",
                          .session_prefix_fields = std::vector<std::string>{"from.id"},
                          .charts = false});
  CoutCapture cout;
  EXPECT_EQ(local.run(), 0);
  // The prefix is joined to the templated from.id with a hyphen: "u1" becomes "bench-u1".
  EXPECT_EQ(service_.from_ids(), std::vector<std::string>{"bench-u1"});
}

TEST_F(SuiteRunTest, RunVisitsClientsThenModesAndAFailedRunDoesNotStopTheLoop) {
  dir_.write("data/one/cases.csv", service_csv(service_.url(), 1));
  dir_.write("data/two/cases.csv", service_csv(service_.url(), 1));
  // "both" runs local before service for each client, and "all" takes clients in map order.
  TestLocal local = make({.mode = "both", .client = "all", .charts = false});
  LogCapture capture(Level::kInfo);
  CoutCapture cout;
  // Each client's local run fails for want of a network while its service run passes; any failure
  // makes the total 1, yet the loop still goes on.
  EXPECT_EQ(local.run(), 1);  // the local runs cannot load a network
  std::vector<std::string> banners;
  for (const auto& line : capture.messages("veltrix_tester", Level::kInfo)) {
    if (line.rfind("=== Running", 0) == 0) banners.push_back(line);
  }
  const std::string first = local.client_csv_map()[0].first;
  const std::string second = local.client_csv_map()[1].first;
  EXPECT_THAT(banners, ElementsAre("=== Running tests: client=" + first + " mode=local ===",
                                   "=== Running tests: client=" + first + " mode=service ===",
                                   "=== Running tests: client=" + second + " mode=local ===",
                                   "=== Running tests: client=" + second + " mode=service ==="));
  // One request per client's service run, which proves both clients were visited despite the
  // failures.
  EXPECT_EQ(service_.request_count(), 2u);
}

TEST_F(SuiteRunTest, AnUnknownClientEndsTheLoopWithItsError) {
  dir_.write("data/acme/cases.csv", service_csv(service_.url(), 1));
  TestLocal local = make({.client = "ghost"});
  CoutCapture cout;
  // A client missing from the map is not a per-run failure: the exception leaves run() before any
  // request is made.
  EXPECT_THROW(local.run(), FileNotFoundError);
  EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace veltrix_tester::conductor

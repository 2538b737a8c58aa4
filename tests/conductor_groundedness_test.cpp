// The groundedness join of a run: `TestLocal::_apply_groundedness_shadow` in-process (missing
// log, failing join, empty block, the rewrite of the KPI report and a failed rewrite), and whole
// runs of the real program against the fake agent service with --groundedness-shadow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_agent_service.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/program_output.h"
#include "support/temp_dir.h"
#include "veltrix_tester/conductor.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::testing {
namespace {

namespace fs = std::filesystem;
using conductor::TestLocal;
using logging::Level;
using logging::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The %s is filled with the path as configured, so a relative path stays relative in the message.
constexpr const char* kMissingWarning =
    "Groundedness shadow NDJSON not found at %s — skipping the measured per_bucket_groundedness "
    "block. Collect the engine's groundedness_verdict shadow log (e.g. from the service logs) "
    "before the run ends, or join it later via 'veltrix-tester-cli kpi --groundedness-shadow'.";

// Replaces only the first "%s".
std::string missing_warning(const std::string& path) {
  std::string text = kMissingWarning;
  return text.replace(text.find("%s"), 2, path);
}

// Keys come in the object's own order; the expected "generated_at, source_csv, overall, per_agent"
// is insertion order, which the key-order checks rely on.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The phone sits under data.sender_phone, the session field that make() uses by default.
utils::TestRow phone_row(const std::string& bucket, const std::string& phone) {
  utils::TestRow row;
  row.id = "T";
  row.bucket = bucket;
  row.data_template = Json::object();
  row.data_template["data"]["sender_phone"] = phone;
  return row;
}

// ---------------------------------------------------------------------------------------------
// In-process

class ApplyShadowTest : public ::testing::Test {
 protected:
  // The report is written in its report-text form, and the exact text is kept, so any rewrite or
  // partial write shows as a difference.
  ApplyShadowTest() {
    report_ = json::parse(R"({"generated_at": "2026-03-04T05:06:07", "source_csv": "r.csv",
                              "overall": {"pass_rate": 1.0}, "per_agent": []})");
    kpi_path_ = dir_.write("out/detailed_kpi_report.json", json::to_report_text(report_, 2));
    original_ = TempDir::read(kpi_path_);
  }

  // Only the shadow path and session field vary; the data folder is never read by the join.
  TestLocal make(const fs::path& shadow, const std::string& session_field = "data.sender_phone") {
    return TestLocal({.mode = "service",
                      .client = "acme",
                      .data_dir = dir_.path() / "data",
                      .groundedness_shadow = shadow,
                      .groundedness_session_field = session_field});
  }
  // Left absent unless a test writes it.
  fs::path shadow() const { return dir_.path() / "shadow.ndjson"; }

  TempDir dir_;
  Json report_;
  fs::path kpi_path_;
  std::string original_;
  // Three rows give three buckets: an ASCII one, a non-ASCII one, and an empty one, which the
  // block names "unbucketed".
  std::vector<utils::TestRow> rows_ = {phone_row("billing", "5511"), phone_row("ações", "5522"),
                                       phone_row("", "5533")};
};

TEST_F(ApplyShadowTest, AMissingLogWarnsOnceAndLeavesTheReportAlone) {
  TestLocal local = make(shadow());
  const Json before = report_;
  // Capturing at debug level means even a debug message would break the "exactly these messages"
  // checks.
  LogCapture capture(Level::kDebug);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);
  // Exactly one message: the missing-log warning with the path filled in.
  EXPECT_THAT(capture.messages(), ElementsAre(missing_warning(shadow().string())));
  EXPECT_EQ(capture.records()[0].level, Level::kWarning);
  EXPECT_EQ(capture.records()[0].logger, "veltrix_tester");
  EXPECT_EQ(report_, before);
  EXPECT_EQ(TempDir::read(kpi_path_), original_);
}

TEST_F(ApplyShadowTest, AFailingJoinLogsItsTraceAndChangesNothing) {
  // A directory passes the existence check but fails to read, so this exercises the join failure
  // rather than the missing-log path.
  fs::create_directories(shadow());  // exists, but cannot be read as a log
  TestLocal local = make(shadow());
  const Json before = report_;
  LogCapture capture(Level::kDebug);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);
  // The error record carries the message, then the failure's trace after a newline.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Groundedness shadow-join failed; KPI keeps no per_bucket_groundedness "
                          "block\nOSError: [Errno 21] Is a directory: '" +
                          shadow().string() + "'"));
  EXPECT_EQ(capture.records()[0].level, Level::kError);
  EXPECT_EQ(report_, before);
  EXPECT_EQ(TempDir::read(kpi_path_), original_);
}

TEST_F(ApplyShadowTest, ThreeBucketsRewriteTheReportInItsJsonForm) {
  // Session ids match a row's phone with or without a leading prefix. "p-5511" matches billing,
  // "5522" matches ações, "q-5533" matches the empty bucket, and "q-9999" matches nothing, so it
  // is the one unmatched record.
  dir_.write("shadow.ndjson",
             "{\"session_id\": \"p-5511\", \"grounded\": true}\n"
             "{\"session_id\": \"5522\", \"verdict\": \"hallucination\"}\n"
             "{\"session_id\": \"q-5533\", \"verdict\": \"valid\"}\n"
             "{\"session_id\": \"q-9999\", \"verdict\": \"valid\"}\n");
  TestLocal local = make(shadow());
  LogCapture capture(Level::kInfo);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);

  // The two new keys are appended after the existing ones.
  EXPECT_THAT(keys_of(report_),
              ElementsAre("generated_at", "source_csv", "overall", "per_agent",
                          "per_bucket_groundedness", "groundedness_unmatched_records"));
  // Buckets come in the order ações, billing, unbucketed. "hallucination" counts as ungrounded,
  // while grounded:true and "valid" count as grounded. The rate is grounded over verdicts; for
  // example, 0 of 1 gives 0.0.
  EXPECT_EQ(report_["per_bucket_groundedness"], json::parse(R"([
      {"bucket": "ações", "sessions": 1, "verdicts": 1, "grounded": 0, "ungrounded": 1,
       "grounded_rate": 0.0},
      {"bucket": "billing", "sessions": 1, "verdicts": 1, "grounded": 1, "ungrounded": 0,
       "grounded_rate": 1.0},
      {"bucket": "unbucketed", "sessions": 1, "verdicts": 1, "grounded": 1, "ungrounded": 0,
       "grounded_rate": 1.0}])"));
  EXPECT_EQ(report_["groundedness_unmatched_records"], 1);

  const std::string written = TempDir::read(kpi_path_);
  // The file is rewritten as the updated report in the same two-space report form, with non-ASCII
  // text written unescaped.
  EXPECT_EQ(written, json::to_report_text(report_, 2));
  EXPECT_THAT(written, HasSubstr("\n  \"per_bucket_groundedness\": [\n    {\n      \"bucket\": "
                                 "\"ações\",\n"));
  EXPECT_THAT(capture.messages(),
              ElementsAre("Measured per_bucket_groundedness (3 bucket(s)) injected into " +
                          kpi_path_.string()));
  // No temporary or backup file remains beside the report.
  EXPECT_THAT(names_in(kpi_path_.parent_path()), ElementsAre("detailed_kpi_report.json"));
}

TEST_F(ApplyShadowTest, TheSessionFieldSettingChoosesTheAnchor) {
  // "p-u7" matches only through user.id, so the anchor field really comes from the setting;
  // grounded:false makes it ungrounded.
  dir_.write("shadow.ndjson", "{\"session_id\": \"p-u7\", \"grounded\": false}\n");
  rows_[0].data_template["user"]["id"] = "u7";
  TestLocal local = make(shadow(), "user.id");
  LogCapture capture(Level::kInfo);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);
  EXPECT_EQ(report_["per_bucket_groundedness"].size(), 1u);
  EXPECT_EQ(report_["per_bucket_groundedness"][0]["bucket"], "billing");
  EXPECT_EQ(report_["per_bucket_groundedness"][0]["ungrounded"], 1);
}

TEST_F(ApplyShadowTest, AnEmptyBlockUpdatesTheReportButNotTheFile) {
  // "elsewhere" matches no row, so it is counted unmatched. "5511" matches, but "unsure" is
  // neither grounded nor ungrounded, so no bucket is produced.
  dir_.write("shadow.ndjson",
             "{\"session_id\": \"elsewhere\", \"grounded\": true}\n"
             "{\"session_id\": \"5511\", \"verdict\": \"unsure\"}\n");
  TestLocal local = make(shadow());
  LogCapture capture(Level::kDebug);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);
  // The in-memory report gets the empty block and the count, but the file is not rewritten and
  // nothing is logged.
  EXPECT_EQ(report_["per_bucket_groundedness"], Json::array());
  EXPECT_EQ(report_["groundedness_unmatched_records"], 1);
  EXPECT_EQ(TempDir::read(kpi_path_), original_);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(ApplyShadowTest, AFailedRewriteRaisesAndLeavesTheOldReportWhole) {
  dir_.write("shadow.ndjson", "{\"session_id\": \"5511\", \"grounded\": true}\n");
  TestLocal local = make(shadow());
  LogCapture capture(Level::kInfo);
  {
    // File writes are capped just above the old size, so the longer new report cannot be written
    // while the limit is active.
    FileSizeLimit limit(original_.size() + 10);  // the new report is longer
    EXPECT_THROW(local._apply_groundedness_shadow(report_, rows_, kpi_path_), FileSystemError);
  }
  // The failed write leaves the previous file byte for byte, and leaves no other file in the
  // folder.
  EXPECT_EQ(TempDir::read(kpi_path_), original_);
  EXPECT_THAT(names_in(kpi_path_.parent_path()), ElementsAre("detailed_kpi_report.json"));
  // The report object was already changed before the write failed.
  EXPECT_TRUE(report_.contains("per_bucket_groundedness"));  // the in-memory report has it
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(ApplyShadowTest, NothingHappensWithoutALog) {
  // Without a configured shadow path, the join is a silent no-op.
  TestLocal local({.mode = "service", .client = "acme", .data_dir = dir_.path() / "data"});
  const Json before = report_;
  LogCapture capture(Level::kDebug);
  local._apply_groundedness_shadow(report_, rows_, kpi_path_);
  EXPECT_EQ(report_, before);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// The real program

using Environment = std::map<std::string, std::optional<std::string>>;

// Two groups in two buckets with a phone each, and one group without a phone.
std::string service_csv(const std::string& url) {
  // CSV quoting doubles the inner quotes, so the cell holds the JSON {"data": {"sender_phone":
  // …}}.
  const std::string phone1 = R"("{""data"": {""sender_phone"": ""5511000000001""}}")";
  const std::string phone2 = R"("{""data"": {""sender_phone"": ""5511000000002""}}")";
  // Semicolon-separated rows: T1 has two interactions in billing, T2 has one in ações, and T3 has
  // an empty bucket and a template without a phone, four rows in all.
  return "ID;Interaction;User_message;Expected_message;Tester AI;Bucket;DATA_TEMPLATE;API_URL\n"
         "T1;1;hi;hi;FALSE;billing;" +
         phone1 + ";" + url +
         "\n"
         "T1;2;more;more;FALSE;billing;" +
         phone1 + ";" + url +
         "\n"
         "T2;1;olá;olá;FALSE;ações;" +
         phone2 + ";" + url +
         "\n"
         "T3;1;bye;bye;FALSE;;\"{\"\"message\"\": \"\"\"\"}\";" +
         url + "\n";
}

// Records for both buckets (one session prefixed), one unknown session, one malformed line.
constexpr const char* kShadowLog =
    "{\"session_id\": \"run1-5511000000001\", \"grounded\": true, \"turn\": 1}\n"
    "{\"session_id\": \"run1-5511000000001\", \"verdict\": \"HALLUCINATION\"}\n"
    "{\"session_id\": \"5511000000002\", \"verdict\": \"pass\"}\n"
    "{\"session_id\": \"run1-5599999999999\", \"grounded\": true}\n"
    "{\"session_id\": \"run1-5511000000001\", \"grounded\": tru\n";

// Billing has one session with two records: grounded:true and an upper-case "HALLUCINATION",
// counted ungrounded, so the rate is 1/2 = 0.5. The unprefixed "pass" makes ações grounded. T3 has
// no phone, so no bucket appears for it.
constexpr const char* kExpectedBlock = R"([
    {"bucket": "ações", "sessions": 1, "verdicts": 1, "grounded": 1, "ungrounded": 0,
     "grounded_rate": 1.0},
    {"bucket": "billing", "sessions": 1, "verdicts": 2, "grounded": 1, "ungrounded": 1,
     "grounded_rate": 0.5}])";

class ShadowProgramTest : public ::testing::Test {
 protected:
  // The work folder is the child's working directory; the case file points each row at the fake
  // service's URL.
  ShadowProgramTest() {
    fs::create_directories(work());
    service_.echo_in_style(ReplyStyle::kMessage);
    dir_.write("work/data/acme/cases.csv", service_csv(service_.url()));
  }

  fs::path work() const { return dir_.path() / "work"; }
  fs::path out() const { return work() / "out"; }

  // The data and output folders are prepended to the arguments, relative to the work folder. The
  // child gets that single environment entry and a 60-second limit.
  ChildResult run(std::vector<std::string> args) {
    const std::vector<std::string> common = {"--data-dir", "data", "--output-dir", "out"};
    args.insert(args.begin(), common.begin(), common.end());
    return run_child({.program = VELTRIX_TESTER_BINARY,
                      .args = args,
                      .working_dir = work(),
                      .environment = {{"VELTRIX_TESTER_SKIP_KEYVAULT", "1"}},
                      .timeout_seconds = 60});
  }

  // The names in the output folder that start with `prefix`.
  std::vector<std::string> outputs(const std::string& prefix) const {
    // rfind(prefix, 0) == 0 is a starts-with test.
    std::vector<std::string> found;
    for (const std::string& name : names_in(out())) {
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  FakeAgentService service_;
  TempDir dir_;
};

TEST_F(ShadowProgramTest, TheShadowLogIsJoinedIntoTheRunsKpiReport) {
  dir_.write("work/shadow.ndjson", kShadowLog);
  // The prefix "run1" is applied to data.sender_phone, so the service and the shadow log both see
  // "run1-" sessions; the last check confirms the payload.
  const auto result = run({"--groundedness-shadow", "shadow.ndjson", "--session-prefix", "run1",
                           "--session-prefix-fields", "data.sender_phone"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;

  // The report name carries the client, the mode and "default" for the model.
  const auto reports = outputs("detailed_kpi_report_acme_service_default_");
  ASSERT_EQ(reports.size(), 1u);
  const fs::path kpi_path = fs::path("out") / reports[0];
  const std::string written = TempDir::read(work() / kpi_path);
  const Json report = json::parse(written);
  EXPECT_EQ(report["per_bucket_groundedness"], json::parse(kExpectedBlock));
  EXPECT_EQ(report["groundedness_unmatched_records"], 1);
  const auto keys = keys_of(report);
  // At least two keys are required before the last two can be taken.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(keys.end() - 2, keys.end()),
              ElementsAre("per_bucket_groundedness", "groundedness_unmatched_records"));
  // The file is the exact report-text form of the parsed report.
  EXPECT_EQ(written, json::to_report_text(report, 2));
  EXPECT_THAT(written, HasSubstr("\"ações\""));

  // The injection message comes after the KPI summary and before the charts line, and it names the
  // relative report path.
  EXPECT_THAT(log_messages(result.standard_error, "INFO"),
              ElementsAre("=== Running tests: client=acme mode=service ===",
                          "Loading test cases from data/acme/cases.csv", "Loaded 4 rows",
                          "KPI report: pass_rate=100.0%",
                          "Measured per_bucket_groundedness (2 bucket(s)) injected into " +
                              kpi_path.string(),
                          StartsWith("Charts: ")));
  // The malformed fifth line is reported by the groundedness_shadow logger; the two-argument query
  // below shows no warning at all.
  EXPECT_THAT(log_messages(result.standard_error, "WARNING", "veltrix_tester.groundedness_shadow"),
              ElementsAre("Skipped 1 line(s) of shadow.ndjson that are not JSON objects"));
  EXPECT_THAT(log_messages(result.standard_error, "WARNING"), IsEmpty());
  // The charts drew the block, and the prefix really reached the service.
  const auto charts = outputs("charts_acme_service_default_");
  ASSERT_EQ(charts.size(), 1u);
  // The chart shows the unmatched count from the join.
  EXPECT_THAT(TempDir::read(out() / charts[0] / "groundedness.svg"),
              HasSubstr("1 records matched no test row"));
  EXPECT_EQ(service_.payloads()[0]["data"]["sender_phone"], "run1-5511000000001");
}

TEST_F(ShadowProgramTest, AMissingShadowLogWarnsAndKeepsTheReportAsWritten) {
  // A missing log still exits 0 and warns once, with the path as given on the command line.
  const auto result = run({"--groundedness-shadow", "missing.ndjson"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_THAT(log_messages(result.standard_error, "WARNING"),
              ElementsAre(missing_warning("missing.ndjson")));
  const auto reports = outputs("detailed_kpi_report_");
  ASSERT_EQ(reports.size(), 1u);
  const Json report = json::parse(TempDir::read(out() / reports[0]));
  EXPECT_FALSE(report.contains("per_bucket_groundedness"));
  EXPECT_FALSE(report.contains("groundedness_unmatched_records"));
  // No injection message may appear.
  for (const std::string& line : log_messages(result.standard_error, "INFO")) {
    EXPECT_THAT(line, ::testing::Not(StartsWith("Measured")));
  }
  // The charts follow as usual, without a groundedness chart.
  const auto charts = outputs("charts_");
  // The charts are made as usual, just without the groundedness chart.
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_TRUE(fs::exists(out() / charts[0] / "index.html"));
  EXPECT_FALSE(fs::exists(out() / charts[0] / "groundedness.svg"));
}

TEST_F(ShadowProgramTest, AFailingJoinKeepsTheExitCodeAndTheCharts) {
  // A directory at the log path makes the join fail inside the child too.
  fs::create_directories(work() / "shadow.ndjson");
  const auto result = run({"--groundedness-shadow", "shadow.ndjson"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  const auto errors = log_messages(result.standard_error, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Groundedness shadow-join failed; KPI keeps no per_bucket_groundedness block");
  // The trace follows the error message on standard error.
  EXPECT_THAT(result.standard_error,
              HasSubstr("block\nOSError: [Errno 21] Is a directory: 'shadow.ndjson'\n"));
  EXPECT_EQ(outputs("charts_").size(), 1u);
}

TEST_F(ShadowProgramTest, TwoModelsJoinTheSameLogIntoBothReportsAndWarnOnce) {
  dir_.write("work/shadow.ndjson", kShadowLog);
  // Two models produce two reports; the shared-log warning is logged once, when the orchestrator
  // is built, not once per model.
  const auto result =
      run({"--mode", "service", "--models", "a", "b", "--groundedness-shadow", "shadow.ndjson"});
  // The warning comes once, when the orchestrator is built.
  EXPECT_THAT(log_messages(result.standard_error, "WARNING"),
              ElementsAre(StartsWith("--groundedness-shadow with --models: the SAME shadow NDJSON "
                                     "is joined into every model's KPI")));
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  const auto first = outputs("detailed_kpi_report_acme_service_a_");
  const auto second = outputs("detailed_kpi_report_acme_service_b_");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  for (const std::string& name : {first[0], second[0]}) {
    const Json report = json::parse(TempDir::read(out() / name));
    EXPECT_EQ(report["per_bucket_groundedness"], json::parse(kExpectedBlock)) << name;
    EXPECT_EQ(report["groundedness_unmatched_records"], 1) << name;
  }
  // Counts one injection message per model report, both in the out folder.
  std::size_t injected = 0;
  for (const std::string& line : log_messages(result.standard_error, "INFO")) {
    if (line.rfind("Measured per_bucket_groundedness (2 bucket(s)) injected into out/", 0) == 0) {
      ++injected;
    }
  }
  EXPECT_EQ(injected, 2u);
}

}  // namespace
}  // namespace veltrix_tester::testing

/*
 * Tests the run-chart generator, which takes a parsed KPI report and an output folder, writes one
 * SVG per report section it can draw plus an index.html page, and returns the paths of the written
 * charts in a fixed order. The helpers build a complete report, reduce paths to file names, list a
 * folder's contents, and check each output with a small hand-written XML scanner. The tests cover
 * which sections yield which files, the figures each chart prints, skipping empty or malformed
 * sections with warnings, escaping of report text, the cap on test-group bars, axis tick rounding,
 * label shortening, "n/a" for missing statistics, and the error raised when the folder cannot be
 * made.
 */
#include "veltrix_tester/cli/charts_cmd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::cli::charts_cmd {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A report with every section the KPI step and the groundedness join write.
Json full_report() {
  // Every section is present, with figures chosen so the derived text can be checked: 3 of 4
  // passed gives "75.0%", T2's label "nan" checks that such a label is dropped, and bucket B4 has
  // no guardrail fields, so its guardrail bar reads "no guardrail verdicts".
  return Json::parse(R"({
    "generated_at": "2026-01-02T03:04:05Z",
    "source_csv": "out/results_acme_service_default_20260102_030405.csv",
    "overall": {"total_interactions": 4, "passed": 3, "failed": 1, "pass_rate": 0.75,
                "fail_rate": 0.25},
    "error_distribution": {"content_failures": 1, "sender_failures": 0, "tool_call_failures": 0,
                           "parameter_failures": 0, "guardrail_failures": 0,
                           "groundedness_failures": 0},
    "failure_dimensions": {"tool_failure": 0, "handoff_failure": 0, "context_failure": 1,
                           "guardrail_failure": 0, "groundedness_failure": 0},
    "latency": {"mean_seconds": 1.5, "median_seconds": 1.5, "p95_seconds": 1.95,
                "max_seconds": 2.0, "min_seconds": 1.0},
    "token_usage": {"total_input_tokens": 400, "avg_input_tokens": 100.0,
                    "total_output_tokens": 80, "avg_output_tokens": 20.0},
    "per_test_group": [
      {"test_id": "T1", "label": "greeting", "total_interactions": 2, "passed": 2, "failed": 0,
       "pass_rate": 1.0, "avg_latency_seconds": 1.2},
      {"test_id": "T2", "label": "nan", "total_interactions": 2, "passed": 1, "failed": 1,
       "pass_rate": 0.5, "avg_latency_seconds": 1.8}],
    "per_agent": [
      {"agent_name": "triage", "total_interactions": 4, "passed": 3, "failed": 1,
       "pass_rate": 0.75}],
    "per_bucket": [
      {"bucket": "B1", "total_interactions": 2, "passed": 2, "failed": 0, "pass_rate": 1.0,
       "guardrail_evaluated": 2, "guardrail_passed": 1, "guardrail_pass_rate": 0.5},
      {"bucket": "B4", "total_interactions": 2, "passed": 1, "failed": 1, "pass_rate": 0.5}],
    "per_model": [
      {"model": "gpt-4.1-dialect-on", "total_interactions": 4, "passed": 3, "failed": 1,
       "pass_rate": 0.75, "avg_latency_s": 1.5, "p95_latency_s": 1.95,
       "avg_input_tokens": 100.0, "avg_output_tokens": 20.0}],
    "per_bucket_groundedness": [
      {"bucket": "B1", "sessions": 5, "verdicts": 10, "grounded": 8, "ungrounded": 2,
       "grounded_rate": 0.8}],
    "groundedness_unmatched_records": 3
  })");
}

// The order generate_run_charts returns its charts in. Position i also matches kSections[i] in
// EachSectionMissingLeavesOutOnlyItsChart, so erasing entry `skip` here drops the chart of the
// section removed there.
const std::vector<std::string> kAllCharts = {
    "pass_fail.svg",  "failure_dimensions.svg", "latency.svg",
    "tokens.svg",     "per_test_group.svg",     "per_agent.svg",
    "per_bucket.svg", "per_model.svg",          "groundedness.svg"};

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  // Only the file names are kept, so the comparisons do not depend on the temporary folder's path.
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  return names;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// A strict enough check that a file is well-formed XML: tags nest and close, attribute values
// are quoted, and every "&" starts a known entity.
::testing::AssertionResult well_formed_xml(const std::string& xml) {
  // Matches a named entity or a decimal character reference. Only an 8-character window starting
  // at each "&" is tested, which holds "&quot;" or a reference of up to five digits.
  static const std::regex kEntity(R"(&(amp|lt|gt|quot|#39|#[0-9]+);)");
  std::vector<std::string> open;
  std::size_t roots = 0;
  std::size_t i = 0;
  const auto check_entities = [&](const std::string& part) -> bool {
    // match_continuous anchors the match at the "&" itself, so an entity appearing later in the
    // window does not count.
    for (std::size_t at = part.find('&'); at != std::string::npos; at = part.find('&', at + 1)) {
      const std::string rest = part.substr(at, 8);
      if (!std::regex_search(rest, kEntity, std::regex_constants::match_continuous)) return false;
    }
    return true;
  };
  // Walks the document as alternating text runs and tags, keeping the names of open elements on a
  // stack and counting elements opened at top level.
  while (i < xml.size()) {
    if (xml[i] != '<') {
      // When no "<" follows, next is npos and substr takes the rest of the string, so trailing
      // text is checked too.
      const std::size_t next = xml.find('<', i);
      const std::string text = xml.substr(i, next - i);
      if (text.find('>') != std::string::npos || !check_entities(text)) {
        return ::testing::AssertionFailure() << "bad text: " << text;
      }
      // Any non-whitespace text outside every element fails, which also catches text after the
      // root element has closed.
      if (open.empty() && text.find_first_not_of(" \n") != std::string::npos) {
        return ::testing::AssertionFailure() << "text outside the root: " << text;
      }
      i = next == std::string::npos ? xml.size() : next;
      continue;
    }
    // Processing instructions such as the XML declaration are skipped whole without being checked.
    if (xml.compare(i, 2, "<?") == 0) {
      i = xml.find("?>", i) + 2;
      continue;
    }
    const std::size_t end = xml.find('>', i);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "unclosed tag";
    std::string tag = xml.substr(i + 1, end - i - 1);
    i = end + 1;
    // A closing tag must name the innermost open element; anything else fails.
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) {
        return ::testing::AssertionFailure() << "mismatched </" << tag.substr(1) << ">";
      }
      open.pop_back();
      continue;
    }
    // A self-closing tag is never pushed, but it still counts as a root below if it stands at top
    // level.
    const bool self_closing = tag.back() == '/';
    if (self_closing) tag.pop_back();
    // A name, then zero or more name="value" attributes whose values hold no quote or "<".
    // Comments and CDATA sections do not match, so output containing them fails as a bad tag.
    static const std::regex kTag(R"(([A-Za-z][\w:-]*)((\s+[\w:-]+="[^"<]*")*)\s*)");
    std::smatch match;
    if (!std::regex_match(tag, match, kTag)) {
      return ::testing::AssertionFailure() << "bad tag: <" << tag << ">";
    }
    // Group 2 is the whole attribute list; its "&"s must start entities just like text does.
    if (!check_entities(match[2].str())) {
      return ::testing::AssertionFailure() << "bad attribute: " << tag;
    }
    // Exactly one top-level element is allowed once the walk ends.
    if (open.empty()) ++roots;
    if (!self_closing) open.push_back(match[1].str());
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "unclosed <" << open.back() << ">";
  if (roots != 1) return ::testing::AssertionFailure() << roots << " root elements";
  return ::testing::AssertionSuccess();
}

TEST(ChartsCmdTest, FullReportWritesEveryChartAndAnIndex) {
  TempDir dir;
  // The nested folder does not exist beforehand, so the generator must create its missing parents.
  const fs::path folder = dir.path() / "out" / "charts_acme_service_default_x";
  const auto written = generate_run_charts(full_report(), folder);
  EXPECT_EQ(names_of(written), kAllCharts);
  for (const auto& path : written) {
    EXPECT_EQ(path.parent_path(), folder);
    const std::string svg = TempDir::read(path);
    // rfind with start position 0 is a prefix test: the file must open with the XML declaration, a
    // newline and the svg element.
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u) << path;
    EXPECT_TRUE(well_formed_xml(svg)) << path;
    EXPECT_NE(svg.find("<title>"), std::string::npos) << path;
  }
  // The folder must hold exactly the charts plus index.html, with no leftover or temporary files.
  auto expected_files = kAllCharts;
  expected_files.push_back("index.html");
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files_in(folder), expected_files);

  const std::string index = TempDir::read(folder / "index.html");
  for (const auto& name : kAllCharts) {
    // The index must embed every chart by its file name.
    EXPECT_NE(index.find("<img src=\"" + name + "\""), std::string::npos) << name;
  }
  EXPECT_NE(index.find("Generated at 2026-01-02T03:04:05Z"), std::string::npos);
}

TEST(ChartsCmdTest, ChartsShowTheReportsFigures) {
  TempDir dir;
  generate_run_charts(full_report(), dir.path());
  const auto chart = [&](const char* name) { return TempDir::read(dir.path() / name); };
  // Rates print with one decimal; latency prints with two decimals and an " s" unit; token totals
  // print as integers and averages with one decimal.
  EXPECT_NE(chart("pass_fail.svg").find("4 interactions · pass rate 75.0%"), std::string::npos);
  EXPECT_NE(chart("pass_fail.svg").find(">3 (75.0%)<"), std::string::npos);
  EXPECT_NE(chart("pass_fail.svg").find(">1 (25.0%)<"), std::string::npos);
  EXPECT_NE(chart("failure_dimensions.svg").find(">context_failure<"), std::string::npos);
  EXPECT_NE(chart("latency.svg").find(">1.95 s<"), std::string::npos);
  EXPECT_NE(chart("tokens.svg").find(">400<"), std::string::npos);
  EXPECT_NE(chart("tokens.svg").find(">20.0<"), std::string::npos);
  const std::string groups = chart("per_test_group.svg");
  // A test group's label follows its ID after an em dash; T2's "nan" label is left out, so only
  // the ID shows.
  EXPECT_NE(groups.find(">T1 — greeting<"), std::string::npos);
  EXPECT_NE(groups.find(">T2<"), std::string::npos);  // a "nan" label is not shown
  EXPECT_NE(groups.find(">1/2 passed (50.0%)<"), std::string::npos);
  const std::string buckets = chart("per_bucket.svg");
  EXPECT_NE(buckets.find("Guardrail pass rate"), std::string::npos);
  EXPECT_NE(buckets.find(">no guardrail verdicts<"), std::string::npos);  // B4
  const std::string models = chart("per_model.svg");
  EXPECT_NE(models.find(">1.50 s (p95 1.95 s)<"), std::string::npos);
  const std::string grounded = chart("groundedness.svg");
  EXPECT_NE(grounded.find(">8/10 grounded (80.0%), 5 sessions<"), std::string::npos);
  EXPECT_NE(grounded.find("3 records matched no test row"), std::string::npos);
}

// A report holding just generated_at and one section yields exactly that section's chart plus the
// index, so each chart depends only on its own section.
TEST(ChartsCmdTest, EachSectionAloneWritesOnlyItsChart) {
  const Json full = full_report();
  const std::pair<const char*, const char*> sections[] = {
      {"overall", "pass_fail.svg"},
      {"failure_dimensions", "failure_dimensions.svg"},
      {"latency", "latency.svg"},
      {"token_usage", "tokens.svg"},
      {"per_test_group", "per_test_group.svg"},
      {"per_agent", "per_agent.svg"},
      {"per_bucket", "per_bucket.svg"},
      {"per_model", "per_model.svg"},
      {"per_bucket_groundedness", "groundedness.svg"},
  };
  for (const auto& [section, file] : sections) {
    TempDir dir;
    // generated_at is kept in each one-section report.
    Json report = {{"generated_at", full["generated_at"]}, {section, full[section]}};
    EXPECT_EQ(names_of(generate_run_charts(report, dir.path())), std::vector<std::string>{file})
        << section;
    std::vector<std::string> expected = {file, "index.html"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(dir.path()), expected) << section;
  }
}

// Removing any single section drops only its chart; the remaining charts keep their order.
TEST(ChartsCmdTest, EachSectionMissingLeavesOutOnlyItsChart) {
  for (std::size_t skip = 0; skip < kAllCharts.size(); ++skip) {
    static const char* kSections[] = {
        "overall",     "failure_dimensions", "latency",
        "token_usage", "per_test_group",     "per_agent",
        "per_bucket",  "per_model",          "per_bucket_groundedness"};
    TempDir dir;
    Json report = full_report();
    // kSections lists the section names in the same order as kAllCharts, so erasing the same index
    // on both sides stays in step.
    report.erase(kSections[skip]);
    auto expected = kAllCharts;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(skip));
    EXPECT_EQ(names_of(generate_run_charts(report, dir.path())), expected) << kSections[skip];
  }
}

TEST(ChartsCmdTest, ReportsWithoutDataWriteNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero totals, zero failure counts, null or NaN statistics, and empty lists give nothing to
  // draw.
  Json empty_run = Json::parse(R"({
    "generated_at": "2026-01-02T03:04:05Z", "source_csv": "r.csv",
    "overall": {"total_interactions": 0, "passed": 0, "failed": 0, "pass_rate": 0,
                "fail_rate": 0},
    "failure_dimensions": {"tool_failure": 0, "handoff_failure": 0, "context_failure": 0,
                           "guardrail_failure": 0, "groundedness_failure": 0},
    "latency": {"mean_seconds": null, "p95_seconds": null},
    "token_usage": {"total_input_tokens": 0, "avg_input_tokens": null},
    "per_test_group": [], "per_agent": [], "per_bucket": [], "per_model": [],
    "per_bucket_groundedness": []
  })");
  // NaN cannot be written in JSON text, so it is set after parsing.
  empty_run["latency"]["median_seconds"] = nan;
  empty_run["token_usage"]["avg_output_tokens"] = nan;
  // An empty object, the run without data, null, and an array all write no chart and no index, yet
  // the folder is still created.
  for (const Json& report : {Json::object(), empty_run, Json(nullptr), Json::array()}) {
    TempDir dir;
    const fs::path folder = dir.path() / "charts";
    EXPECT_TRUE(generate_run_charts(report, folder).empty()) << report.dump();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(files_in(folder).empty()) << report.dump();
  }
}

// Seven sections are broken in seven different ways: a string instead of a list, a missing count,
// a non-numeric latency, more passed than total, a negative total, a non-object entry, and more
// grounded than verdicts. Each of these sections is skipped with one warning, and only the two
// untouched sections, failure_dimensions and token_usage, are drawn.
TEST(ChartsCmdTest, MalformedSectionsAreSkipped) {
  Json report = full_report();
  report["per_agent"] = "not a list";
  report["per_test_group"][1].erase("passed");
  report["latency"]["mean_seconds"] = "fast";
  report["overall"]["passed"] = 9;  // more than the total
  report["per_model"][0]["total_interactions"] = -4;
  report["per_bucket"] = Json::array({42});
  report["per_bucket_groundedness"][0]["grounded"] = 11;  // more than the verdicts
  TempDir dir;
  logging::LogCapture capture;
  const auto written = generate_run_charts(report, dir.path());
  EXPECT_EQ(names_of(written), (std::vector<std::string>{"failure_dimensions.svg", "tokens.svg"}));
  const auto warnings = capture.messages("veltrix_tester.cli.charts_cmd", logging::Level::kWarning);
  // One warning per skipped section, counted on the charts_cmd logger only.
  EXPECT_EQ(warnings.size(), 7u);
  EXPECT_NE(capture.text().find("Chart of 'per_agent' skipped: malformed section"),
            std::string::npos);
  const std::string index = TempDir::read(dir.path() / "index.html");
  // A skipped chart is not linked from the index.
  EXPECT_EQ(index.find("per_agent.svg"), std::string::npos);
}

TEST(ChartsCmdTest, HostileTextsAreEscaped) {
  Json report = full_report();
  // Markup characters, both quote kinds, a control byte and a byte that is not valid UTF-8.
  const std::string hostile = "<script>alert(\"x\")</script> & 'q' \x01 \xff";
  report["generated_at"] = "</p><script>bad()</script>";
  report["source_csv"] = "a&b<c>.csv";
  report["per_test_group"][0]["test_id"] = hostile;
  // "]]>" and "<!--" must be escaped too; a raw comment would fail well_formed_xml as a bad tag.
  report["per_test_group"][0]["label"] = "]]><!-- \"label\" -->";
  report["per_agent"][0]["agent_name"] = "</text><svg onload=\"x()\">";
  report["per_bucket"][0]["bucket"] = "B1 & <b>";
  report["per_model"][0]["model"] = "m\"odel'<";
  report["per_bucket_groundedness"][0]["bucket"] = "<g>";
  // A failure-dimension key that is not one of the usual ones is still drawn, and its name is
  // escaped like any other label.
  report["failure_dimensions"]["<dim & \"x\">"] = 2;
  TempDir dir;
  const auto written = generate_run_charts(report, dir.path());
  ASSERT_EQ(names_of(written), kAllCharts);
  for (const auto& path : written) {
    const std::string svg = TempDir::read(path);
    EXPECT_TRUE(well_formed_xml(svg)) << path;
    EXPECT_EQ(svg.find("<script"), std::string::npos) << path;
    EXPECT_EQ(svg.find("<svg onload"), std::string::npos) << path;
    EXPECT_EQ(svg.find("<b>"), std::string::npos) << path;
    EXPECT_EQ(svg.find("<g>"), std::string::npos) << path;
    // Control bytes and invalid UTF-8 must not reach the files; EscapeMarkup shows that they
    // become U+FFFD.
    EXPECT_EQ(svg.find('\x01'), std::string::npos) << path;
    EXPECT_EQ(svg.find('\xff'), std::string::npos) << path;
  }
  const std::string groups = TempDir::read(dir.path() / "per_test_group.svg");
  EXPECT_NE(groups.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39;"),
            std::string::npos);
  EXPECT_NE(
      TempDir::read(dir.path() / "failure_dimensions.svg").find("&lt;dim &amp; &quot;x&quot;&gt;"),
      std::string::npos);
  const std::string index = TempDir::read(dir.path() / "index.html");
  EXPECT_EQ(index.find("<script"), std::string::npos);
  // Report text shown in the index is escaped the same way as in the charts.
  EXPECT_NE(index.find("&lt;/p&gt;&lt;script&gt;bad()&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(index.find("a&amp;b&lt;c&gt;.csv"), std::string::npos);
}

TEST(ChartsCmdTest, EscapeMarkup) {
  // The five markup characters become entities.
  EXPECT_EQ(escape_markup("a<b>&\"'c"), "a&lt;b&gt;&amp;&quot;&#39;c");
  // Valid multi-byte UTF-8, tab and newline pass through unchanged.
  EXPECT_EQ(escape_markup("ação — ok\t\n"), "ação — ok\t\n");
  // An embedded NUL, built with an explicit length so it is not cut off, becomes U+FFFD (EF BF
  // BD).
  EXPECT_EQ(escape_markup(std::string("x\0y", 3)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(escape_markup("\x1b[1m"), "\xEF\xBF\xBD[1m");
  // A lone UTF-8 lead byte with no continuation byte is replaced as well.
  EXPECT_EQ(escape_markup("\xC3"), "\xEF\xBF\xBD");
}

TEST(ChartsCmdTest, ManyGroupsKeepTheWorst) {
  Json report = Json::object();
  Json groups = Json::array();
  // 120 groups with two failing, G3 and G110. Labels are empty so each bar label is just the ID,
  // which kLabel matches.
  for (int i = 0; i < 120; ++i) {
    const bool failing = i == 3 || i == 110;
    groups.push_back({{"test_id", "G" + std::to_string(i)},
                      {"label", ""},
                      {"total_interactions", 2},
                      {"passed", failing ? 0 : 2},
                      {"failed", failing ? 2 : 0},
                      {"pass_rate", failing ? 0.0 : 1.0},
                      {"avg_latency_seconds", 1.0}});
  }
  report["per_test_group"] = groups;
  TempDir dir;
  generate_run_charts(report, dir.path());
  const std::string svg = TempDir::read(dir.path() / "per_test_group.svg");
  EXPECT_TRUE(well_formed_xml(svg));
  std::vector<int> shown;
  static const std::regex kLabel(R"(>G(\d+)</text>)");
  for (std::sregex_iterator it(svg.begin(), svg.end(), kLabel), end; it != end; ++it) {
    shown.push_back(std::stoi((*it)[1]));
  }
  // Only kMaxBars bars are drawn: the failing groups first, then the fully passing ones. The loop
  // below fills in IDs 0 to 48 without 3, so 110 is reached only as a failing group.
  ASSERT_EQ(shown.size(), kMaxBars);
  std::vector<int> expected = {3, 110};  // the failing groups, then the rest by ID
  for (int i = 0; expected.size() < kMaxBars; ++i) {
    if (i != 3) expected.push_back(i);
  }
  EXPECT_EQ(shown, expected);
  // When groups are cut, a note gives the count shown and the total, while the subtitle still
  // counts all 120.
  EXPECT_NE(svg.find("Showing the 50 test groups with the lowest pass rate (of 120)."),
            std::string::npos);
  EXPECT_NE(svg.find("120 test groups"), std::string::npos);
}

// The labels of the text elements whose content matches `pattern`, in document order.
std::vector<std::string> svg_texts(const std::string& svg, const std::regex& pattern) {
  // Collects capture group 1 of each match.
  std::vector<std::string> found;
  for (std::sregex_iterator it(svg.begin(), svg.end(), pattern), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

TEST(ChartsCmdTest, TestGroupsShowWorstFirst) {
  struct Group {
    const char* id;
    int total, passed;
  };
  // Pass rates are T1 1.0, T2 0.5, T3 0, T4 1/3, T5 1.0 and T6 0.5. Ascending, this gives T3 and
  // T4, then the tie T2 before T6, then the tie T1 before T5, each tie in report order.
  const Group groups[] = {{"T1", 2, 2}, {"T2", 2, 1}, {"T3", 2, 0},
                          {"T4", 3, 1}, {"T5", 3, 3}, {"T6", 4, 2}};
  Json entries = Json::array();
  for (const Group& group : groups) {
    // No pass_rate is given, so the order depends on the rate the chart derives from passed and
    // total.
    entries.push_back({{"test_id", group.id},
                       {"label", ""},
                       {"total_interactions", group.total},
                       {"passed", group.passed},
                       {"failed", group.total - group.passed}});
  }
  TempDir dir;
  generate_run_charts(Json{{"per_test_group", entries}}, dir.path());
  const std::string svg = TempDir::read(dir.path() / "per_test_group.svg");
  EXPECT_EQ(svg_texts(svg, std::regex(R"(>(T\d)</text>)")),
            (std::vector<std::string>{"T3", "T4", "T2", "T6", "T1", "T5"}));
  EXPECT_NE(svg.find("6 test groups · lowest pass rate first"), std::string::npos);
  EXPECT_EQ(svg.find("Showing the"), std::string::npos);  // all of them are shown
}

// The cases show ticks that start at 0 and step by 1, 2 or 5 times a power of ten, ending at the
// first tick at or above the largest value. Decimals follow the step: for example, 0.012 gives
// step 0.005 and ticks up to 0.015 with three decimals, 75 gives step 20 up to 80, and 1234 gives
// step 500 up to 1500.
TEST(ChartsCmdTest, AxisTicksAreDistinctRoundNumbers) {
  struct Case {
    const char* section;
    Json values;
    std::vector<std::string> ticks;
  };
  const Case cases[] = {
      {"latency",
       {{"max_seconds", 0.012}, {"min_seconds", 0.001}},
       {"0.000", "0.005", "0.010", "0.015"}},
      {"latency",
       {{"max_seconds", 0.03}, {"median_seconds", 0.004}},
       {"0.00", "0.01", "0.02", "0.03"}},
      {"latency",
       {{"max_seconds", 0.00042}},
       {"0.0000", "0.0001", "0.0002", "0.0003", "0.0004", "0.0005"}},
      {"latency", {{"max_seconds", 2.0}}, {"0.0", "0.5", "1.0", "1.5", "2.0"}},
      {"latency", {{"max_seconds", 0.7}}, {"0.0", "0.2", "0.4", "0.6", "0.8"}},
      {"latency", {{"max_seconds", 75.0}}, {"0", "20", "40", "60", "80"}},
      {"latency", {{"max_seconds", 4.0}}, {"0", "1", "2", "3", "4"}},
      {"failure_dimensions", {{"context_failure", 3}}, {"0", "1", "2", "3"}},
      {"failure_dimensions", {{"context_failure", 1234}}, {"0", "500", "1000", "1500"}},
  };
  // Tick labels are picked out by this exact styling; since each expected list holds only ticks,
  // no other text in these charts may carry it.
  static const std::regex kTick(R"(font-size="11" fill="#616161" text-anchor="middle">([^<]*)<)");
  for (const Case& c : cases) {
    TempDir dir;
    const auto written = generate_run_charts(Json{{c.section, c.values}}, dir.path());
    ASSERT_EQ(written.size(), 1u) << c.values.dump();
    // A one-section report writes exactly one chart, read from the returned path.
    EXPECT_EQ(svg_texts(TempDir::read(written[0]), kTick), c.ticks) << c.values.dump();
  }
}

// An 80-character agent name appears whole in the title tooltip, and the visible text keeps 35
// characters followed by an ellipsis. The title sits inside the text element, ahead of the
// shortened content.
TEST(ChartsCmdTest, LongLabelsAreShortenedWithTheFullTextAsTooltip) {
  Json report = {{"per_agent",
                  {{{"agent_name", std::string(80, 'a')},
                    {"total_interactions", 1},
                    {"passed", 1},
                    {"failed", 0},
                    {"pass_rate", 1.0}}}}};
  TempDir dir;
  generate_run_charts(report, dir.path());
  const std::string svg = TempDir::read(dir.path() / "per_agent.svg");
  EXPECT_NE(
      svg.find("<title>" + std::string(80, 'a') + "</title>" + std::string(35, 'a') + "…</text>"),
      std::string::npos);
}

// NaN and null statistics print "n/a" while a real value prints with one decimal. The chart is
// still written because the counts are valid, and "nan" appears nowhere.
TEST(ChartsCmdTest, MissingStatisticsShowAsNotAvailable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json report = {{"per_model",
                  {{{"model", "a"},
                    {"total_interactions", 1},
                    {"passed", 0},
                    {"failed", 1},
                    {"pass_rate", 0.0},
                    {"avg_latency_s", nan},
                    {"p95_latency_s", nan},
                    {"avg_input_tokens", nullptr},
                    {"avg_output_tokens", 12.5}}}}};
  TempDir dir;
  ASSERT_EQ(names_of(generate_run_charts(report, dir.path())),
            std::vector<std::string>{"per_model.svg"});
  const std::string svg = TempDir::read(dir.path() / "per_model.svg");
  EXPECT_NE(svg.find(">n/a<"), std::string::npos);
  EXPECT_NE(svg.find(">12.5<"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(ChartsCmdTest, FolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A regular file where the parent folder should be makes folder creation fail, which is reported
  // as FileSystemError.
  const fs::path blocker = dir.write("file", "x");
  EXPECT_THROW(generate_run_charts(full_report(), blocker / "charts"), FileSystemError);
}

}  // namespace
}  // namespace veltrix_tester::cli::charts_cmd

/*
 * Exercises the Scorecard KPI sections one at a time over small CSV fixtures, then the errors they
 * raise, the assembled report dictionary and the JSON file that gets written. Each fixture is
 * written into a TempDir and read through the Scorecard constructor. A section is then called
 * through a pointer to member, so one parameterised test covers every section. Results are
 * compared through show, which keeps integer and real, NaN and null, and key order apart, so a
 * change in any of those fails. FixedClock pins the report time, and the rich fixture ends in a
 * byte-for-byte comparison of the file generate_comprehensive_report writes.
 */
#include "veltrix_tester/scorecard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::scorecard {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Clock whose wall time is whatever it was built with and whose monotonic reading is always zero,
// so generated_at is reproducible in every report these tests build.
class FixedClock : public Clock {
 public:
  // Explicit so a bare time_point cannot turn into a clock by accident; each test picks the
  // instant it wants to see in generated_at.
  explicit FixedClock(system_clock::time_point now) : now_(now) {}
  double monotonic_seconds() const override { return 0.0; }
  system_clock::time_point now() const override { return now_; }

 private:
  // The only wall time this clock ever reports; it is set once and never advanced.
  system_clock::time_point now_;
};

// 2026-03-04T05:06:07Z.
system_clock::time_point base_time() {
  using namespace std::chrono;
  // Whole seconds with no fraction, so the generated_at cases can add microseconds or nanoseconds
  // and see exactly which sub-second part reaches the text.
  return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
}

// A compact rendering that tells integers from reals (0 and 0.0), NaN from null, and keeps key
// order: {"a":1,"b":[0.5,nan,null]}.
std::string show(const Json& value) {
  // Objects and arrays recurse, so nesting at any depth follows the same rules; strings, integers,
  // booleans and null all fall to the default branch and its dump.
  switch (value.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // items() walks the object in its stored order, which is what lets the expected strings pin
      // the key order of each section.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ",";
        first = false;
        // Keys go through Json(key).dump() so they come out quoted and escaped like any other JSON
        // string.
        out += Json(key).dump() + ":" + show(item);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      // Array elements are rendered in their stored order, so the sorting of group lists is
      // checked as well as their contents.
      for (const auto& item : value) {
        if (!first) out += ",";
        first = false;
        out += show(item);
      }
      return out + "]";
    }
    case Json::value_t::number_float:
      // Reals are printed by text::plain_text instead of dump, so a real zero shows as 0.0 beside
      // an integer 0 and NaN shows as nan, as the expected strings below spell them.
      return text::plain_text(value.get<double>());
    default:
      return value.dump();
  }
}

// Writes the fixture as results.csv and reads it with the one-argument constructor, so no
// FixedClock is involved. A second call in the same TempDir rewrites that same file, which the
// error tests do only after the earlier Scorecard has read it.
Scorecard read_card(const testing::TempDir& dir, const std::string& csv) {
  return Scorecard(dir.write("results.csv", csv));
}

// ---- Sections over small fixtures ----

using Section = Json (Scorecard::*)() const;

// One fixture: a gtest name, the CSV text, the section to call and the show rendering it must
// produce.
struct SectionCase {
  const char* name;
  std::string csv;
  // A pointer to a const Scorecard member that returns Json, so any section can be listed without
  // a wrapper.
  Section section;
  std::string expected;
};

// The group fixtures show that each test group keeps its first label and a blank one becomes nan.
// A group whose latencies are all blank averages to NaN, while a file without the latency column
// gives null. Blank or zero senders and the exact label default are left out of the agent and
// model lists, but Default and default-dialect-on are kept.
class SectionTest : public ::testing::TestWithParam<SectionCase> {};

// Worked numbers behind the expected strings: rates keep four decimals, so 1 of 3 gives 0.3333.
// For latencies 1.0 and 2.0, p95 = 1.0 + 0.95 × (2.0 − 1.0) = 1.95. Seconds keep two decimals; the
// expected 0.12 for 0.125 and 0.38 for 0.375 show ties going to the even digit.
TEST_P(SectionTest, ComputesTheSection) {
  const SectionCase& c = GetParam();
  // Each case gets its own TempDir, so no fixture ever sees another's file.
  testing::TempDir dir;
  // In per_model and per_bucket the optional fields follow the data. Latency and token averages
  // appear only when those columns exist. Guardrail counts appear only for a bucket with at least
  // one non-blank guardrail verdict.
  const Scorecard scorecard = read_card(dir, c.csv);
  // Calls the chosen section through the pointer-to-member syntax and compares the compact
  // rendering as text.
  EXPECT_EQ(show((scorecard.*c.section)()), c.expected);
}

// Every column the headline sections read, with no data rows. Counts come out as integer 0, rates
// as integer 0 rather than 0.0, and means and averages as NaN, as the header_only cases fix.
const std::string kHeaderOnly =
    "test_id,overall_pass,content_match,sender_match,tool_calls_match,parameters_match,"
    "guardrail_match,groundedness_match,latency_seconds,input_tokens,output_tokens\n";

// The fixtures pin the reading rules. A blank overall_pass counts as failed, and 1 and 0 count as
// pass and fail. Numeric zeros in a verdict column are failures, blanks never are, and a verdict
// column holding text such as no counts no failures. A row with both tool verdicts false adds one
// tool_failure, not two. Text ids sort by code point, so T10 comes before T2, and integer ids sort
// by value. An integer id column with a blank becomes reals and drops the blank row, while buckets
// always sort as text.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SectionTest,
    ::testing::Values(
        // Headline sections.
        SectionCase{"header_only_overall", kHeaderOnly, &Scorecard::_overall_metrics,
                    R"({"total_interactions":0,"passed":0,"failed":0,"pass_rate":0,)"
                    R"("fail_rate":0})"},
        SectionCase{"header_only_errors", kHeaderOnly, &Scorecard::_error_distribution,
                    R"({"content_failures":0,"sender_failures":0,"tool_call_failures":0,)"
                    R"("parameter_failures":0,"guardrail_failures":0,"groundedness_failures":0})"},
        SectionCase{"header_only_dimensions", kHeaderOnly, &Scorecard::_failure_dimensions,
                    R"({"tool_failure":0,"handoff_failure":0,"context_failure":0,)"
                    R"("guardrail_failure":0,"groundedness_failure":0})"},
        SectionCase{"header_only_latency", kHeaderOnly, &Scorecard::_latency_metrics,
                    R"({"mean_seconds":nan,"median_seconds":nan,"p95_seconds":nan,)"
                    R"("max_seconds":nan,"min_seconds":nan})"},
        SectionCase{"header_only_tokens", kHeaderOnly, &Scorecard::_token_usage,
                    R"({"total_input_tokens":0,"avg_input_tokens":nan,)"
                    R"("total_output_tokens":0,"avg_output_tokens":nan})"},
        SectionCase{"one_of_three_passed", "overall_pass\nTrue\nFalse\nFalse\n",
                    &Scorecard::_overall_metrics,
                    R"({"total_interactions":3,"passed":1,"failed":2,"pass_rate":0.3333,)"
                    R"("fail_rate":0.6667})"},
        SectionCase{"blank_pass_counts_as_failed", "overall_pass,x\nTrue,1\n,2\n",
                    &Scorecard::_overall_metrics,
                    R"({"total_interactions":2,"passed":1,"failed":1,"pass_rate":0.5,)"
                    R"("fail_rate":0.5})"},
        SectionCase{"nothing_passed_is_a_real_zero", "overall_pass\nFalse\n",
                    &Scorecard::_overall_metrics,
                    R"({"total_interactions":1,"passed":0,"failed":1,"pass_rate":0.0,)"
                    R"("fail_rate":1.0})"},
        SectionCase{"numeric_pass_column", "overall_pass\n1\n0\n1\n1\n",
                    &Scorecard::_overall_metrics,
                    R"({"total_interactions":4,"passed":3,"failed":1,"pass_rate":0.75,)"
                    R"("fail_rate":0.25})"},
        SectionCase{"blank_and_text_verdict_columns",
                    "content_match,sender_match,guardrail_match\n,no,0\n,False,0.0\n,True,\n",
                    &Scorecard::_error_distribution,
                    R"({"content_failures":0,"sender_failures":0,"tool_call_failures":0,)"
                    R"("parameter_failures":0,"guardrail_failures":2,"groundedness_failures":0})"},
        SectionCase{"both_tool_verdicts_false_counts",
                    "parameters_match,tool_calls_match\nFalse,False\nTrue,True\nTrue,False\n",
                    &Scorecard::_error_distribution,
                    R"({"content_failures":0,"sender_failures":0,"tool_call_failures":2,)"
                    R"("parameter_failures":1,"guardrail_failures":0,"groundedness_failures":0})"},
        SectionCase{"both_tool_verdicts_false_once",
                    "parameters_match,tool_calls_match,sender_match,groundedness_match\n"
                    "False,False,False,\nTrue,True,True,False\nTrue,False,True,\n",
                    &Scorecard::_failure_dimensions,
                    R"({"tool_failure":2,"handoff_failure":1,"context_failure":0,)"
                    R"("guardrail_failure":0,"groundedness_failure":1})"},
        SectionCase{"one_tool_column_decides", "tool_calls_match\nFalse\nFalse\nTrue\n",
                    &Scorecard::_failure_dimensions,
                    R"({"tool_failure":2,"handoff_failure":0,"context_failure":0,)"
                    R"("guardrail_failure":0,"groundedness_failure":0})"},
        SectionCase{"latencies_one_and_two", "latency_seconds\n1.0\n2.0\n",
                    &Scorecard::_latency_metrics,
                    R"({"mean_seconds":1.5,"median_seconds":1.5,"p95_seconds":1.95,)"
                    R"("max_seconds":2.0,"min_seconds":1.0})"},
        SectionCase{"single_integer_latency", "latency_seconds\n3\n", &Scorecard::_latency_metrics,
                    R"({"mean_seconds":3.0,"median_seconds":3.0,"p95_seconds":3.0,)"
                    R"("max_seconds":3.0,"min_seconds":3.0})"},
        SectionCase{"latency_rounding_half_even", "latency_seconds\n0.125\n0.125\n",
                    &Scorecard::_latency_metrics,
                    R"({"mean_seconds":0.12,"median_seconds":0.12,"p95_seconds":0.12,)"
                    R"("max_seconds":0.12,"min_seconds":0.12})"},
        SectionCase{"tokens_with_a_blank", "input_tokens\n10\n\"\"\n", &Scorecard::_token_usage,
                    R"({"total_input_tokens":10,"avg_input_tokens":10.0})"},
        SectionCase{"tokens_blank_row_in_the_middle",
                    "x,input_tokens,output_tokens\na,10,3\nb,,4\n", &Scorecard::_token_usage,
                    R"({"total_input_tokens":10,"avg_input_tokens":10.0,)"
                    R"("total_output_tokens":7,"avg_output_tokens":3.5})"},
        SectionCase{"no_latency_column", "overall_pass\nTrue\n", &Scorecard::_latency_metrics,
                    "{}"},
        SectionCase{"no_token_columns", "overall_pass\nTrue\n", &Scorecard::_token_usage, "{}"},
        // per_test_group.
        SectionCase{"test_ids_by_code_point",
                    "test_id,label,overall_pass,latency_seconds\nT2,two,True,1\nT10,ten,False,2\n"
                    "T1,one,True,3\nT2,later,False,\n",
                    &Scorecard::_per_test_group,
                    R"([{"test_id":"T1","label":"one","total_interactions":1,"passed":1,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":3.0},)"
                    R"({"test_id":"T10","label":"ten","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0,"avg_latency_seconds":2.0},)"
                    R"({"test_id":"T2","label":"two","total_interactions":2,"passed":1,)"
                    R"("failed":1,"pass_rate":0.5,"avg_latency_seconds":1.0}])"},
        SectionCase{"integer_ids_by_value", "test_id,overall_pass\n1,True\n10,True\n2,False\n",
                    &Scorecard::_per_test_group,
                    R"([{"test_id":"1","label":"","total_interactions":1,"passed":1,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":null},)"
                    R"({"test_id":"2","label":"","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0,"avg_latency_seconds":null},)"
                    R"({"test_id":"10","label":"","total_interactions":1,"passed":1,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":null}])"},
        SectionCase{"integer_ids_with_a_blank_are_reals",
                    "test_id,overall_pass,label\n1,True,a\n,True,b\n2,False,\n",
                    &Scorecard::_per_test_group,
                    R"([{"test_id":"1.0","label":"a","total_interactions":1,"passed":1,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":null},)"
                    R"({"test_id":"2.0","label":"nan","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0,"avg_latency_seconds":null}])"},
        SectionCase{"first_label_blank_and_latency_rounding",
                    "test_id,label,overall_pass,latency_seconds\nT1,,True,0.125\nT1,x,True,\n"
                    "T2,b,False,0.375\nT3,c,False,2.675\nT4,d,True,\n",
                    &Scorecard::_per_test_group,
                    R"([{"test_id":"T1","label":"nan","total_interactions":2,"passed":2,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":0.12},)"
                    R"({"test_id":"T2","label":"b","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0,"avg_latency_seconds":0.38},)"
                    R"({"test_id":"T3","label":"c","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0,"avg_latency_seconds":2.67},)"
                    R"({"test_id":"T4","label":"d","total_interactions":1,"passed":1,)"
                    R"("failed":0,"pass_rate":1.0,"avg_latency_seconds":nan}])"},
        SectionCase{"no_rows_no_groups", kHeaderOnly, &Scorecard::_per_test_group, "[]"},
        // per_agent.
        SectionCase{"blank_senders_in_no_agent",
                    "actual_sender,overall_pass\nTriagem,True\n,False\nSuporte,False\n"
                    "Triagem,False\n",
                    &Scorecard::_per_agent,
                    R"([{"agent_name":"Suporte","total_interactions":1,"passed":0,"failed":1,)"
                    R"("pass_rate":0.0},{"agent_name":"Triagem","total_interactions":2,)"
                    R"("passed":1,"failed":1,"pass_rate":0.5}])"},
        SectionCase{"numeric_zero_sender_skipped", "actual_sender,overall_pass\n0,True\n7,True\n",
                    &Scorecard::_per_agent,
                    R"([{"agent_name":"7","total_interactions":1,"passed":1,"failed":0,)"
                    R"("pass_rate":1.0}])"},
        SectionCase{"no_sender_column", "overall_pass\nTrue\n", &Scorecard::_per_agent, "[]"},
        // per_model.
        SectionCase{"default_is_not_a_model",
                    "model_label,overall_pass,latency_seconds,input_tokens,output_tokens\n"
                    "default,True,1.0,10,1\ngpt-4.1,True,1.0,10,2\ngpt-4.1,False,2.0,21,\n",
                    &Scorecard::_per_model,
                    R"([{"model":"gpt-4.1","total_interactions":2,"passed":1,"failed":1,)"
                    R"("pass_rate":0.5,"avg_latency_s":1.5,"p95_latency_s":1.95,)"
                    R"("avg_input_tokens":15.5,"avg_output_tokens":2.0}])"},
        SectionCase{"dialect_suffix_and_capital_default_are_models",
                    "model_label,overall_pass\ndefault-dialect-on,True\nDefault,False\n"
                    "default,True\n,True\n",
                    &Scorecard::_per_model,
                    R"([{"model":"Default","total_interactions":1,"passed":0,"failed":1,)"
                    R"("pass_rate":0.0},{"model":"default-dialect-on","total_interactions":1,)"
                    R"("passed":1,"failed":0,"pass_rate":1.0}])"},
        SectionCase{"all_default_gives_no_models", "model_label,overall_pass\ndefault,True\n",
                    &Scorecard::_per_model, "[]"},
        SectionCase{"model_without_latency_values",
                    "model_label,overall_pass,latency_seconds\nm,True,\nn,True,4\n",
                    &Scorecard::_per_model,
                    R"([{"model":"m","total_interactions":1,"passed":1,"failed":0,)"
                    R"("pass_rate":1.0,"avg_latency_s":nan,"p95_latency_s":nan},)"
                    R"({"model":"n","total_interactions":1,"passed":1,"failed":0,)"
                    R"("pass_rate":1.0,"avg_latency_s":4.0,"p95_latency_s":4.0}])"},
        // per_bucket.
        SectionCase{"bucket_cells_with_spaces",
                    "bucket,overall_pass\nB1,True\nB1 ,False\n,True\n  ,True\nB1,False\n",
                    &Scorecard::_per_bucket,
                    R"([{"bucket":"B1","total_interactions":2,"passed":1,"failed":1,)"
                    R"("pass_rate":0.5},{"bucket":"B1 ","total_interactions":1,"passed":0,)"
                    R"("failed":1,"pass_rate":0.0}])"},
        SectionCase{"bucket_guardrail_verdicts",
                    "bucket,guardrail_match,overall_pass\nB1,True,True\nB1,False,False\n"
                    "B1,,True\nB2,,True\n",
                    &Scorecard::_per_bucket,
                    R"([{"bucket":"B1","total_interactions":3,"passed":2,"failed":1,)"
                    R"("pass_rate":0.6667,"guardrail_evaluated":2,"guardrail_passed":1,)"
                    R"("guardrail_pass_rate":0.5},{"bucket":"B2","total_interactions":1,)"
                    R"("passed":1,"failed":0,"pass_rate":1.0}])"},
        SectionCase{"numeric_buckets_by_text", "bucket,overall_pass\n2,True\n10,False\n2,True\n",
                    &Scorecard::_per_bucket,
                    R"([{"bucket":"10","total_interactions":1,"passed":0,"failed":1,)"
                    R"("pass_rate":0.0},{"bucket":"2","total_interactions":2,"passed":2,)"
                    R"("failed":0,"pass_rate":1.0}])"},
        SectionCase{"all_blank_buckets", "bucket,overall_pass\n,True\n,False\n",
                    &Scorecard::_per_bucket, "[]"},
        SectionCase{"no_bucket_column", "overall_pass\nTrue\n", &Scorecard::_per_bucket, "[]"}),
    [](const ::testing::TestParamInfo<SectionCase>& param_info) {
      // Case names become the gtest parameter names, so each must be unique and made only of
      // letters, digits and underscores.
      return std::string(param_info.param.name);
    });

// ---- Errors ----

TEST(ScorecardErrorsTest, ReadingErrorsComeFromTheConstructor) {
  testing::TempDir dir;
  // A missing file fails with FileNotFoundError and an empty one with ValueError, both raised by
  // the constructor before any section is called.
  EXPECT_THROW(Scorecard(dir.path() / "missing.csv"), FileNotFoundError);
  EXPECT_THROW(Scorecard(dir.write("empty.csv", "")), ValueError);
}

// A missing required column is noticed only when a section needs it. The scorecard still builds,
// while the pass-counting sections and the full report throw KeyError. The error carries the bare
// column name, and what() wraps it in single quotes.
TEST(ScorecardErrorsTest, MissingRequiredColumnsAreKeyErrorsNamingThem) {
  testing::TempDir dir;
  const Scorecard no_pass = read_card(dir, "test_id,actual_sender\nT1,a\n");
  try {
    no_pass._overall_metrics();
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "overall_pass");
    EXPECT_STREQ(e.what(), "'overall_pass'");
  }
  EXPECT_THROW(no_pass._per_agent(), KeyError);
  EXPECT_THROW(no_pass.generate_report_dict(), KeyError);
  // Sections that count no passes still work.
  EXPECT_EQ(show(no_pass._error_distribution()).substr(0, 20), R"({"content_failures":)");

  // A header holding only overall_pass still reads; per_test_group then fails on the absent
  // test_id.
  const Scorecard no_id = read_card(dir, "overall_pass\n");
  try {
    no_id._per_test_group();
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "test_id");
  }
}

TEST(ScorecardErrorsTest, TextInNumericColumnsIsATypeError) {
  testing::TempDir dir;
  // A word that is not a recognised verdict in overall_pass raises TypeError instead of counting
  // as pass or fail.
  EXPECT_THROW(read_card(dir, "overall_pass\nyes\n")._overall_metrics(), TypeError);
  const Scorecard text_figures = read_card(
      dir, "test_id,overall_pass,latency_seconds,input_tokens,model_label\nT1,True,slow,many,m\n");
  // Text in latency_seconds or input_tokens raises TypeError in every section that does arithmetic
  // on those columns, including the per-group ones.
  EXPECT_THROW(text_figures._latency_metrics(), TypeError);
  EXPECT_THROW(text_figures._token_usage(), TypeError);
  EXPECT_THROW(text_figures._per_test_group(), TypeError);
  EXPECT_THROW(text_figures._per_model(), TypeError);
}

// ---- The assembled report ----

std::vector<std::string> top_keys(const Json& report) {
  // Collects the top-level keys in the report's own order, so the comparisons below check order as
  // well as presence.
  std::vector<std::string> out;
  for (const auto& [key, value] : report.items()) out.push_back(key);
  return out;
}

// The report always starts with the same nine keys in this order. per_bucket and per_model are
// appended, in that order, only when they hold at least one row.
TEST(ReportDictTest, KeyOrderAndOptionalSections) {
  testing::TempDir dir;
  const FixedClock clock(base_time());
  const std::vector<std::string> nine = {"generated_at",       "source_csv",         "overall",
                                         "error_distribution", "failure_dimensions", "latency",
                                         "token_usage",        "per_test_group",     "per_agent"};

  const auto plain = dir.write("plain.csv", "test_id,overall_pass\nT1,True\n");
  EXPECT_EQ(top_keys(Scorecard(plain, clock).generate_report_dict()), nine);

  const auto quiet =
      dir.write("quiet.csv", "test_id,overall_pass,bucket,model_label\nT1,True,,default\n");
  // A blank bucket and the model default alone give no rows, so the optional sections stay out.
  EXPECT_EQ(top_keys(Scorecard(quiet, clock).generate_report_dict()), nine);

  const auto full =
      dir.write("full.csv", "test_id,overall_pass,bucket,model_label\nT1,True,B1,gpt-4o\n");
  std::vector<std::string> eleven = nine;
  eleven.push_back("per_bucket");
  eleven.push_back("per_model");
  const Json report = Scorecard(full, clock).generate_report_dict();
  EXPECT_EQ(top_keys(report), eleven);
  // source_csv is the path string exactly as it was given to the constructor.
  EXPECT_EQ(report["source_csv"], full.string());
  // Without latency or token columns these sections are empty objects, not missing keys.
  EXPECT_EQ(report["latency"], Json::object());
  EXPECT_EQ(report["token_usage"], Json::object());
}

// Microseconds appear only when non-zero, always as six digits. Anything below a microsecond is
// truncated, so 7 microseconds plus 999 nanoseconds gives .000007, and 999 nanoseconds alone gives
// no fraction.
TEST(ReportDictTest, GeneratedAtWithAndWithoutMicroseconds) {
  testing::TempDir dir;
  const auto csv = dir.write("r.csv", "test_id,overall_pass\n");
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  for (const Case& c :
       {Case{base_time(), "2026-03-04T05:06:07Z"},
        Case{base_time() + microseconds(7), "2026-03-04T05:06:07.000007Z"},
        Case{base_time() + microseconds(7) + nanoseconds(999), "2026-03-04T05:06:07.000007Z"},
        Case{base_time() + nanoseconds(999), "2026-03-04T05:06:07Z"},
        Case{base_time() + microseconds(999999), "2026-03-04T05:06:07.999999Z"}}) {
    const FixedClock clock(c.time);
    // A fresh Scorecard per case, because the clock is bound at construction.
    EXPECT_EQ(Scorecard(csv, clock).generate_report_dict()["generated_at"], c.expected);
  }
}

// from_dataframe takes an in-memory Table. There is no results_csv, source_csv is null, and the
// table is used as built, so the missing boolean counts as a failure: 1 of 2 passed gives 0.5.
TEST(ReportDictTest, FromDataframeHasNoSourceAndUsesTheTableAsGiven) {
  Table table;
  table.add_column(Column::texts("test_id", {"T1", "T1"}));
  table.add_column(Column::booleans("overall_pass", {true, std::nullopt}));
  const FixedClock clock(base_time());
  const Scorecard scorecard = Scorecard::from_dataframe(std::move(table), clock);
  EXPECT_FALSE(scorecard.results_csv().has_value());
  const Json report = scorecard.generate_report_dict();
  EXPECT_TRUE(report["source_csv"].is_null());
  EXPECT_EQ(show(report["overall"]),
            R"({"total_interactions":2,"passed":1,"failed":1,"pass_rate":0.5,"fail_rate":0.5})");
}

// The constructor keeps only the columns the report reads, in file order. A quoted field with a
// comma in a dropped column still parses, leaving just test_id and overall_pass.
TEST(ReportDictTest, TheBuilderReadsOnlyTheReportColumns) {
  testing::TempDir dir;
  const Scorecard scorecard = read_card(
      dir, "user_message,test_id,actual_message,overall_pass\n\"long, text\",T1,reply,True\n");
  std::vector<std::string> names;
  for (const auto& column : scorecard.df().columns()) names.push_back(column.name());
  EXPECT_EQ(names, (std::vector<std::string>{"test_id", "overall_pass"}));
}

// A rich results CSV: quoted fields with commas, quotes and line breaks, accented labels and
// agents, blank verdicts, a row without test id, buckets with spaces and a model group without
// any latency (NaN, written as null).
const char* const kRichCsv =
    "test_id,interaction,label,bucket,model_label,user_message,actual_sender,parameters_match,"
    "tool_calls_match,sender_match,content_match,guardrail_match,groundedness_match,"
    "overall_pass,latency_seconds,input_tokens,output_tokens\r\n"
    "T1,1,Atenção ao cliente,B1,gpt-4o,\"Olá, tudo bem?\",Triagem,True,True,True,True,True,,"
    "True,1.25,100,20\r\n"
    "T1,2,Atenção ao cliente,B1,gpt-4o,\"Linha 1\nLinha 2\",Triagem,False,False,True,True,False,,"
    "False,2.5,120,30\r\n"
    "T10,1,\"Cobrança \"\"2ª via\"\"\",B2,gpt-4o-mini,\"Diga \"\"oi\"\"\",Ágil,,True,False,True,,"
    "True,False,0.125,80,10\r\n"
    "\r\n"
    "T2,1,Suporte técnico,B1 ,gpt-4o-mini,Reset,Suporte,True,False,True,False,True,False,False,"
    "3.0,200,\r\n"
    "T2,2,,  ,GPT-5,Status,,True,True,True,True,,,True,,50,5\r\n"
    "T2,3,Suporte técnico,,default,Fim,Suporte,True,True,True,True,,,True,0.375,60,6\r\n"
    ",1,Sem grupo,B2,gpt-4o-dialect-on,Oi,Triagem,True,True,True,True,,,True,2.675,70,7\r\n";

const char* const kRichReport = R"({
  "generated_at": "2026-03-04T05:06:07.000089Z",
  "source_csv": "@SOURCE@",
  "overall": {
    "total_interactions": 7,
    "passed": 4,
    "failed": 3,
    "pass_rate": 0.5714,
    "fail_rate": 0.4286
  },
  "error_distribution": {
    "content_failures": 1,
    "sender_failures": 1,
    "tool_call_failures": 2,
    "parameter_failures": 1,
    "guardrail_failures": 1,
    "groundedness_failures": 1
  },
  "failure_dimensions": {
    "tool_failure": 2,
    "handoff_failure": 1,
    "context_failure": 1,
    "guardrail_failure": 1,
    "groundedness_failure": 1
  },
  "latency": {
    "mean_seconds": 1.65,
    "median_seconds": 1.88,
    "p95_seconds": 2.92,
    "max_seconds": 3.0,
    "min_seconds": 0.12
  },
  "token_usage": {
    "total_input_tokens": 680,
    "avg_input_tokens": 97.1,
    "total_output_tokens": 78,
    "avg_output_tokens": 13.0
  },
  "per_test_group": [
    {
      "test_id": "T1",
      "label": "Atenção ao cliente",
      "total_interactions": 2,
      "passed": 1,
      "failed": 1,
      "pass_rate": 0.5,
      "avg_latency_seconds": 1.88
    },
    {
      "test_id": "T10",
      "label": "Cobrança \"2ª via\"",
      "total_interactions": 1,
      "passed": 0,
      "failed": 1,
      "pass_rate": 0.0,
      "avg_latency_seconds": 0.12
    },
    {
      "test_id": "T2",
      "label": "Suporte técnico",
      "total_interactions": 3,
      "passed": 2,
      "failed": 1,
      "pass_rate": 0.6667,
      "avg_latency_seconds": 1.69
    }
  ],
  "per_agent": [
    {
      "agent_name": "Suporte",
      "total_interactions": 2,
      "passed": 1,
      "failed": 1,
      "pass_rate": 0.5
    },
    {
      "agent_name": "Triagem",
      "total_interactions": 3,
      "passed": 2,
      "failed": 1,
      "pass_rate": 0.6667
    },
    {
      "agent_name": "Ágil",
      "total_interactions": 1,
      "passed": 0,
      "failed": 1,
      "pass_rate": 0.0
    }
  ],
  "per_bucket": [
    {
      "bucket": "B1",
      "total_interactions": 2,
      "passed": 1,
      "failed": 1,
      "pass_rate": 0.5,
      "guardrail_evaluated": 2,
      "guardrail_passed": 1,
      "guardrail_pass_rate": 0.5
    },
    {
      "bucket": "B1 ",
      "total_interactions": 1,
      "passed": 0,
      "failed": 1,
      "pass_rate": 0.0,
      "guardrail_evaluated": 1,
      "guardrail_passed": 1,
      "guardrail_pass_rate": 1.0
    },
    {
      "bucket": "B2",
      "total_interactions": 2,
      "passed": 1,
      "failed": 1,
      "pass_rate": 0.5
    }
  ],
  "per_model": [
    {
      "model": "GPT-5",
      "total_interactions": 1,
      "passed": 1,
      "failed": 0,
      "pass_rate": 1.0,
      "avg_latency_s": null,
      "p95_latency_s": null,
      "avg_input_tokens": 50.0,
      "avg_output_tokens": 5.0
    },
    {
      "model": "gpt-4o",
      "total_interactions": 2,
      "passed": 1,
      "failed": 1,
      "pass_rate": 0.5,
      "avg_latency_s": 1.88,
      "p95_latency_s": 2.44,
      "avg_input_tokens": 110.0,
      "avg_output_tokens": 25.0
    },
    {
      "model": "gpt-4o-dialect-on",
      "total_interactions": 1,
      "passed": 1,
      "failed": 0,
      "pass_rate": 1.0,
      "avg_latency_s": 2.67,
      "p95_latency_s": 2.67,
      "avg_input_tokens": 70.0,
      "avg_output_tokens": 7.0
    },
    {
      "model": "gpt-4o-mini",
      "total_interactions": 2,
      "passed": 0,
      "failed": 2,
      "pass_rate": 0.0,
      "avg_latency_s": 1.56,
      "p95_latency_s": 2.86,
      "avg_input_tokens": 140.0,
      "avg_output_tokens": 10.0
    }
  ]
})";

// The CSV has a UTF-8 byte order mark, CRLF line ends, a blank line and quoted fields with commas,
// doubled quotes and a line break, yet the file must equal kRichReport exactly. The output folder
// two levels down does not exist beforehand, so the write has to create it.
TEST(ComprehensiveReportTest, WritesTheRichReportByteForByte) {
  testing::TempDir dir;
  const auto csv = dir.write("results_acme_local_default_20260304_050607.csv",
                             std::string("\xEF\xBB\xBF") + kRichCsv);
  const auto output = dir.path() / "out" / "nested" / "detailed_kpi_report.json";
  // An odd number of microseconds, so generated_at carries a six-digit fraction.
  const FixedClock clock(base_time() + microseconds(89));
  const Scorecard scorecard(csv, clock);

  // Captures every log record during the write, to check below that exactly one info message is
  // logged.
  logging::LogCapture capture;
  const Json report = scorecard.generate_comprehensive_report(output);

  std::string expected = kRichReport;
  // 8 is the length of the @SOURCE@ marker.
  expected.replace(expected.find("@SOURCE@"), 8, csv.string());
  EXPECT_EQ(testing::TempDir::read(output), expected);

  // The returned report is the one written; NaN stays NaN in memory.
  EXPECT_EQ(json::to_report_text(report), expected);
  // per_model sorts by code point, so the capitalised label comes first; it is the group with no
  // latency values.
  const Json& gpt5 = report["per_model"][0];
  ASSERT_EQ(gpt5["model"], "GPT-5");
  EXPECT_TRUE(gpt5["avg_latency_s"].is_number_float());
  // In memory the missing average is a real NaN; only the written text turns it into null.
  EXPECT_TRUE(std::isnan(gpt5["avg_latency_s"].get<double>()));

  EXPECT_EQ(capture.messages("veltrix_tester.scorecard"),
            (std::vector<std::string>{"KPI report written to " + output.string()}));
  // Exactly one record of any level, so nothing else may be logged while the report is written.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, logging::Level::kInfo);
}

// Even with no data rows a file is written, and it replaces an older, longer file completely
// instead of leaving its tail. The file holds integer 0 rates, null for NaN means and averages,
// and an empty per_test_group.
TEST(ComprehensiveReportTest, HeaderOnlyTableStillWritesAFile) {
  testing::TempDir dir;
  const auto csv = dir.write("r.csv", "test_id,overall_pass,latency_seconds,input_tokens\n");
  const auto output = dir.path() / "report.json";
  dir.write("report.json",
            "old content that is longer than the new report ... " + std::string(4096, 'x'));
  const FixedClock clock(base_time());
  Scorecard(csv, clock).generate_comprehensive_report(output);
  const std::string written = testing::TempDir::read(output);
  EXPECT_NE(written.find("\"pass_rate\": 0,\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"mean_seconds\": null,"), std::string::npos);
  EXPECT_NE(written.find("\"avg_input_tokens\": null\n"), std::string::npos);
  EXPECT_NE(written.find("\"per_test_group\": [],"), std::string::npos);
  EXPECT_EQ(written.back(), '}');
  EXPECT_EQ(written.find("old content"), std::string::npos);
}

// Sections are computed before anything touches the disk, so the KeyError for the missing
// overall_pass leaves the new folder uncreated.
TEST(ComprehensiveReportTest, SectionErrorsTouchNoFolder) {
  testing::TempDir dir;
  const auto csv = dir.write("r.csv", "test_id\nT1\n");
  const auto output = dir.path() / "new_folder" / "report.json";
  EXPECT_THROW(Scorecard(csv).generate_comprehensive_report(output), KeyError);
  EXPECT_FALSE(std::filesystem::exists(output.parent_path()));
}

// A file standing where a parent folder should be, and an output path that is itself a folder,
// both fail with FileSystemError.
TEST(ComprehensiveReportTest, UnwritablePlacesAreFileSystemErrors) {
  testing::TempDir dir;
  const auto csv = dir.write("r.csv", "test_id,overall_pass\nT1,True\n");
  const auto blocker = dir.write("blocker", "a file, not a folder");
  EXPECT_THROW(Scorecard(csv).generate_comprehensive_report(blocker / "report.json"),
               FileSystemError);
  EXPECT_THROW(Scorecard(csv).generate_comprehensive_report(dir.path()), FileSystemError);
}

}  // namespace
}  // namespace veltrix_tester::scorecard

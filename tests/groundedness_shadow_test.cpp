// The groundedness join: reading the shadow log, the session anchors, the match of session_id
// against them, the per-bucket block and the report update.
#include "veltrix_tester/groundedness_shadow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"

namespace veltrix_tester::groundedness_shadow {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using logging::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// A test row of `bucket` whose DATA_TEMPLATE is `data_template` (JSON text).
utils::TestRow row(const std::string& bucket, const std::string& data_template) {
  // Only id, bucket and data_template are set; every row shares the id "T", so rows differ only in
  // bucket and template.
  utils::TestRow out;
  out.id = "T";
  out.bucket = bucket;
  out.data_template = json::parse(data_template);
  return out;
}

// A row whose anchor at data.sender_phone is `phone`.
utils::TestRow phone_row(const std::string& bucket, const std::string& phone) {
  // The phone is pasted into JSON text unescaped, so it must hold no quote or backslash;
  // data.sender_phone is where the default session field finds the anchor, as the join cases
  // expect.
  return row(bucket, R"({"data": {"sender_phone": ")" + phone + R"("}})");
}

// Ends every record, the last one included, with a line feed; an empty list gives an empty file,
// as the empty-log case uses.
std::string lines(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& record : records) out += record + "\n";
  return out;
}

// One block entry as the join writes it.
Json entry(const std::string& bucket, std::int64_t sessions, std::int64_t grounded,
           std::int64_t ungrounded, Json rate) {
  // verdicts is always grounded + ungrounded, so a case states only the two counts; the rate is
  // passed in as the join reports it, for example 0.6667 for 2 of 3, or null for a bucket with no
  // verdicts.
  Json out = Json::object();
  out["bucket"] = bucket;
  out["sessions"] = sessions;
  out["verdicts"] = grounded + ungrounded;
  out["grounded"] = grounded;
  out["ungrounded"] = ungrounded;
  out["grounded_rate"] = std::move(rate);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The join

struct JoinCase {
  std::string name;
  // Rows of one bucket pool their anchors: equal anchors make one session, and a record matching
  // two rows of a bucket counts once, so rows 1, 1 and 2 in b1 give 2 sessions and 3 verdicts.
  std::vector<utils::TestRow> rows;
  std::vector<std::string> records;
  // Expected entries in bucket order; rates appear rounded to four places, as 5/9 becomes 0.5556.
  Json entries;  // expected block entries
  // Counts records with a text session_id and a readable verdict that join no anchor; records
  // ignored outright, such as "nobody" with no verdict, are not counted.
  std::int64_t unmatched;
  // Dot path from the row's data_template to its anchor; only the user.id case overrides it, and
  // there the record "9" goes unmatched.
  std::string session_field = std::string(DEFAULT_SESSION_FIELD);
};

// In the first case the anchor 5511 joins "5511" exactly and "bench-4o-5511" and "run1-5511"
// through the hyphen before the suffix, so one session has 2 grounded and 1 ungrounded verdicts, a
// rate of 0.6667. Buckets sort by code point, so "Zeta" precedes "alpha", which precedes "ações";
// blank names ("" and "  ") merge into "unbucketed", where "3" and "x-5" give 2 sessions at 0.5.
// Buckets that no record matches keep an entry with a null rate.
std::vector<JoinCase> join_cases() {
  return {
      {.name = "equality and a prefixed suffix both join",
       .rows = {phone_row("b1", "5511")},
       .records = {R"({"session_id": "5511", "grounded": true})",
                   R"({"session_id": "bench-4o-5511", "grounded": false})",
                   R"({"session_id": "run1-5511", "verdict": "pass"})"},
       .entries = Json::array({entry("b1", 1, 2, 1, 0.6667)}),
       .unmatched = 0},
      {.name = "a suffix not preceded by a hyphen joins nothing",
       .rows = {phone_row("b1", "5511")},
       .records = {R"({"session_id": "x5511", "grounded": true})",
                   R"({"session_id": "bench_5511", "grounded": true})",
                   R"({"session_id": "5511-x", "grounded": true})",
                   R"({"session_id": "-5511x", "grounded": true})"},
       .entries = Json::array(),
       .unmatched = 4},
      {.name = "verdict words in any letter case, booleans first",
       .rows = {phone_row("b1", "1")},
       .records = {R"({"session_id": "1", "verdict": "Grounded"})",
                   R"({"session_id": "1", "verdict": "VALID"})",
                   R"({"session_id": "1", "verdict": "pass"})",
                   R"({"session_id": "1", "verdict": "UnGrounded"})",
                   R"({"session_id": "1", "verdict": "invalid"})",
                   R"({"session_id": "1", "verdict": "FAIL"})",
                   R"({"session_id": "1", "verdict": "Hallucination"})",
                   R"({"session_id": "1", "grounded": true, "verdict": "fail"})",
                   R"({"session_id": "1", "grounded": "false", "verdict": "pass"})"},
       .entries = Json::array({entry("b1", 1, 5, 4, 0.5556)}),
       .unmatched = 0},
      {.name = "records without a text session_id or a readable verdict are ignored",
       .rows = {phone_row("b1", "1")},
       .records = {R"({"session_id": 1, "grounded": true})", R"({"grounded": true})",
                   R"({"session_id": "1"})", R"({"session_id": "1", "verdict": " pass"})",
                   R"({"session_id": "1", "verdict": "maybe"})",
                   R"({"session_id": "1", "verdict": true})",
                   R"({"session_id": "1", "grounded": 1})", R"({"session_id": "nobody"})"},
       .entries = Json::array(),
       .unmatched = 0},
      {.name = "a row without an anchor takes no part",
       .rows = {phone_row("b1", "1"), row("b2", R"({"data": {}})"),
                row("b3", R"({"data": {"sender_phone": ""}})"),
                row("b4", R"({"data": ["sender_phone"]})"),
                row("b5", R"({"data": {"sender_phone": null}})"),
                row("b6", R"({"data": {"sender_phone": {"n": 2}}})"),
                row("b7", R"({"sender_phone": "2"})")},
       .records = {R"({"session_id": "1", "grounded": true})",
                   R"({"session_id": "2", "grounded": true})",
                   R"({"session_id": "", "grounded": true})"},
       .entries = Json::array({entry("b1", 1, 1, 0, 1.0)}),
       .unmatched = 2},
      {.name = "numbers anchor in plain text form",
       .rows = {row("b1", R"({"data": {"sender_phone": 5511}})"),
                row("b2", R"({"data": {"sender_phone": 2.5}})")},
       .records = {R"({"session_id": "p-5511", "grounded": true})",
                   R"({"session_id": "2.5", "grounded": false})"},
       .entries = Json::array({entry("b1", 1, 1, 0, 1.0), entry("b2", 1, 0, 1, 0.0)}),
       .unmatched = 0},
      {.name = "another session field",
       .rows = {row("b1", R"({"user": {"id": "u1"}, "data": {"sender_phone": "9"}})")},
       .records = {R"({"session_id": "pre-u1", "grounded": true})",
                   R"({"session_id": "9", "grounded": true})"},
       .entries = Json::array({entry("b1", 1, 1, 0, 1.0)}),
       .unmatched = 1,
       .session_field = "user.id"},
      {.name = "buckets in code-point order, blank ones unbucketed, unmeasured ones kept",
       .rows = {phone_row("ações", "1"), phone_row("alpha", "2"), phone_row("", "3"),
                phone_row("Zeta", "4"), phone_row("  ", "5")},
       .records = {R"({"session_id": "1", "grounded": true})",
                   R"({"session_id": "3", "grounded": false})",
                   R"({"session_id": "x-5", "grounded": true})"},
       .entries = Json::array({entry("Zeta", 0, 0, 0, nullptr), entry("alpha", 0, 0, 0, nullptr),
                               entry("ações", 1, 1, 0, 1.0), entry("unbucketed", 2, 1, 1, 0.5)}),
       .unmatched = 0},
      {.name = "sessions are distinct anchors; a record counts once per bucket",
       .rows = {phone_row("b1", "1"), phone_row("b1", "1"), phone_row("b1", "2"),
                phone_row("b2", "2")},
       .records = {R"({"session_id": "1", "grounded": true})",
                   R"({"session_id": "a-1", "grounded": true})",
                   R"({"session_id": "2", "grounded": false})"},
       .entries = Json::array({entry("b1", 2, 2, 1, 0.6667), entry("b2", 1, 0, 1, 0.0)}),
       .unmatched = 0},
      {.name = "an anchor with a hyphen, and a shorter anchor inside it",
       .rows = {phone_row("b1", "ab-12"), phone_row("b2", "12")},
       .records = {R"({"session_id": "x-ab-12", "grounded": true})",
                   R"({"session_id": "ab-12", "grounded": false})"},
       // "ab-12" itself ends with "-12", so both records join the anchor "12" as well.
       .entries = Json::array({entry("b1", 1, 1, 1, 0.5), entry("b2", 1, 1, 1, 0.5)}),
       .unmatched = 0},
      {.name = "an empty log gives an empty block",
       .rows = {phone_row("b1", "1")},
       .records = {},
       .entries = Json::array(),
       .unmatched = 0},
      {.name = "no rows: every counted record is unmatched",
       .rows = {},
       .records = {R"({"session_id": "1", "grounded": true})"},
       .entries = Json::array(),
       .unmatched = 1},
  };
}

// Each case also expects size() and empty() to agree with the entries and no warning at all, so
// records ignored for a bad session_id or verdict are dropped silently.
TEST(BuildPerBucketGroundedness, JoinsRecordsOntoRowsByBucket) {
  for (const JoinCase& c : join_cases()) {
    TempDir dir;
    const fs::path log = dir.write("shadow.ndjson", lines(c.records));
    LogCapture capture;
    // The verdict case traces as: Grounded, VALID and pass are true, the four failing words false,
    // a true boolean beats "fail", and the text "false" is no boolean so "pass" decides, giving 5
    // of 9, rate 0.5556.
    const GroundednessBlock block =
        build_per_bucket_groundedness_from_rows(log, c.rows, {.session_field = c.session_field});
    EXPECT_EQ(block.entries, c.entries) << c.name << "\n" << block.entries.dump();
    EXPECT_EQ(block.unmatched_records, c.unmatched) << c.name;
    EXPECT_EQ(block.size(), c.entries.size()) << c.name;
    EXPECT_EQ(block.empty(), c.entries.empty()) << c.name;
    EXPECT_THAT(capture.messages("", Level::kWarning), IsEmpty()) << c.name;
  }
}

TEST(BuildPerBucketGroundedness, SkipsAndCountsLinesThatAreNotJsonObjects) {
  // Of the eleven lines, the two blank ones are passed over uncounted; the seven skipped are the
  // plain text, the array, the string, the number, the unclosed object, the \xff line and the line
  // holding two objects. The trailing \r and the missing final line feed still let the first and
  // last records count, giving 1 grounded and 1 ungrounded, a rate of 0.5.
  TempDir dir;
  const fs::path log =
      dir.write("shadow.ndjson",
                "\n"
                "{\"session_id\": \"1\", \"grounded\": true}\r\n"
                "   \t\n"
                "not json at all {\n"
                "[{\"session_id\": \"1\", \"grounded\": true}]\n"
                "\"a text\"\n"
                "42\n"
                "{\"session_id\": \"1\", \"grounded\": true\n"
                "{\"session_id\": \"\xff\", \"grounded\": true}\n"
                "{\"session_id\": \"1\", \"grounded\": false} {\"session_id\": \"1\"}\n"
                "{\"session_id\": \"1\", \"verdict\": \"fail\"}");  // no final line feed
  LogCapture capture;
  const GroundednessBlock block =
      build_per_bucket_groundedness_from_rows(log, {phone_row("b1", "1")});
  EXPECT_EQ(block.entries, Json::array({entry("b1", 1, 1, 1, 0.5)}));
  // One warning in all, under the module's logger name, carrying the skipped count and the log
  // path.
  EXPECT_THAT(capture.messages("veltrix_tester.groundedness_shadow", Level::kWarning),
              ElementsAre("Skipped 7 line(s) of " + log.string() + " that are not JSON objects"));
}

TEST(BuildPerBucketGroundedness, ADeeplyNestedLineIsReadWithoutHarm) {
  TempDir dir;
  // Three lines: 200000 unclosed brackets, a balanced array 100000 deep, and a record whose field
  // x nests 50000 deep. The test expects the first two to be skipped under a single warning and
  // the third still to count, so depth neither ends the run nor rejects an object that is
  // otherwise valid.
  const fs::path log =
      dir.write("shadow.ndjson", std::string(200000, '[') + "\n" + std::string(100000, '[') +
                                     std::string(100000, ']') + "\n" +
                                     R"({"session_id": "1", "grounded": true, "x": )" +
                                     std::string(50000, '[') + std::string(50000, ']') + "}\n");
  LogCapture capture;
  const GroundednessBlock block =
      build_per_bucket_groundedness_from_rows(log, {phone_row("b1", "1")});
  EXPECT_EQ(block.entries, Json::array({entry("b1", 1, 1, 0, 1.0)}));
  EXPECT_EQ(capture.messages("", Level::kWarning).size(), 1u);
}

TEST(BuildPerBucketGroundedness, ALogThatCannotBeReadIsAFileSystemError) {
  TempDir dir;
  // Both a directory given as the log and a missing path are expected to raise FileSystemError
  // rather than yield an empty block.
  EXPECT_THROW(build_per_bucket_groundedness_from_rows(dir.path(), {phone_row("b1", "1")}),
               FileSystemError);
  EXPECT_THROW(
      build_per_bucket_groundedness_from_rows(dir.path() / "missing", {phone_row("b1", "1")}),
      FileSystemError);
}

// ---------------------------------------------------------------------------------------------
// Pieces of the join

TEST(SessionAnchor, WalksTheDotPathThroughObjectsOnly) {
  const utils::TestRow r =
      row("b", R"({"a": {"b": {"c": "deep"}}, "n": 0, "t": true, "l": [{"c": "x"}], "e": ""})");
  // A path gives an anchor only when each step is an object key and the end is non-empty text or
  // the boolean true, which comes back as "True"; an object end, a missing key, 0, an empty
  // string, an array index, an empty path and an empty segment give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.b.c", "deep"},   {"a.b", std::nullopt}, {"a.x.c", std::nullopt},
      {"n", std::nullopt}, {"t", "True"},         {"l.0.c", std::nullopt},
      {"e", std::nullopt}, {"", std::nullopt},    {"a..c", std::nullopt}};
  for (const auto& [path, anchor] : cases) EXPECT_EQ(session_anchor(r, path), anchor) << path;
}

TEST(RecordVerdict, ReadsBooleansBeforeVerdictWords) {
  // The grounded boolean wins over the verdict word, and a null one falls back to the word; words
  // match in any letter case but are not trimmed, so "grounded " is unreadable, as are an empty
  // word, an empty object and a non-object record.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {R"({"grounded": true})", true},
      {R"({"grounded": false, "verdict": "pass"})", false},
      {R"({"grounded": null, "verdict": "Pass"})", true},
      {R"({"verdict": "HALLUCINATION"})", false},
      {R"({"verdict": "grounded "})", std::nullopt},
      {R"({"verdict": ""})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([true])", std::nullopt},
  };
  for (const auto& [record, verdict] : cases) {
    EXPECT_EQ(record_verdict(json::parse(record)), verdict) << record;
  }
}

// ---------------------------------------------------------------------------------------------
// The report

TEST(AugmentKpiReport, AddsTheBlockLastOrReplacesItInPlace) {
  GroundednessBlock block{.entries = Json::array({entry("b1", 1, 1, 0, 1.0)}),
                          .unmatched_records = 3};
  Json report = json::parse(R"({"generated_at": "t", "overall": {"pass_rate": 1}})");
  augment_kpi_report(report, block);
  // On first use the two block keys are appended after the existing ones; these key-order checks
  // rely on items() yielding keys in insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("generated_at", "overall", "per_bucket_groundedness",
                                "groundedness_unmatched_records"));
  EXPECT_EQ(report["per_bucket_groundedness"], block.entries);
  EXPECT_EQ(report["groundedness_unmatched_records"], 3);

  // Present already: replaced where they stand; an empty block is written as well.
  report["later"] = 1;
  // "later" now follows the block, so the expected order shows that both keys are overwritten
  // where they stand; a default block still writes an empty array and a zero count.
  augment_kpi_report(report, {});
  keys.clear();
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("generated_at", "overall", "per_bucket_groundedness",
                                "groundedness_unmatched_records", "later"));
  EXPECT_EQ(report["per_bucket_groundedness"], Json::array());
  EXPECT_EQ(report["groundedness_unmatched_records"], 0);

  Json not_a_report = Json::array();
  // Any report that is not an object, here an array, is expected to raise TypeError.
  EXPECT_THROW(augment_kpi_report(not_a_report, block), TypeError);
}

}  // namespace
}  // namespace veltrix_tester::groundedness_shadow

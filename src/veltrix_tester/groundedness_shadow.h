// The groundedness join: measured groundedness verdicts from the agent engine's shadow log,
// joined onto a run's test rows and summed per bucket into the KPI report.
//
// The shadow log is NDJSON: one JSON object per line. A record counts when it carries
//   "session_id": text                          the engine's session, and a verdict:
//   "grounded": true | false                    or, when "grounded" is not a boolean,
//   "verdict": text                             "grounded", "valid" or "pass" (grounded),
//                                               "ungrounded", "invalid", "fail" or
//                                               "hallucination" (ungrounded), any letter case.
// Other members are ignored, and so are objects without a text session_id or a readable
// verdict (the engine's log may carry other events). Blank lines are skipped; a line that is not
// a JSON object is skipped and counted, and one WARNING at the end of the read gives the count.
//
// Each test row's session anchor is the value at a dot path inside its DATA_TEMPLATE
// ("data.sender_phone" by default), walked through objects only; a present, non-empty value is
// the anchor in the form the session prefix gives it (a text as it is, a number or boolean in
// plain text form). Rows without an anchor take no part. A record joins every row whose anchor
// equals its session_id or ends it after a "-" (so "bench-4o-5511" joins the anchor "5511": the
// session prefixes of --session-prefix and of the service benchmark are absorbed). A record that
// joins no row is counted as unmatched.
//
// The block has one entry per bucket of the anchored rows (Bucket column; blank: "unbucketed"),
// in code-point order: bucket, sessions (distinct anchors of the bucket that got a verdict),
// verdicts, grounded, ungrounded and grounded_rate (grounded / verdicts rounded half-even to 4
// places; null without verdicts). A record counts once in each bucket among the rows it joins.
// The block is empty when no record joined any row.
//
// Threads: plain functions without shared state; call them from any thread.
#ifndef VELTRIX_TESTER_GROUNDEDNESS_SHADOW_H_
#define VELTRIX_TESTER_GROUNDEDNESS_SHADOW_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/utils.h"

namespace veltrix_tester::groundedness_shadow {

// The default dot path of the session anchor inside a row's DATA_TEMPLATE.
inline constexpr std::string_view DEFAULT_SESSION_FIELD = "data.sender_phone";
// The bucket of rows whose Bucket cell is blank.
inline constexpr std::string_view UNBUCKETED = "unbucketed";
// The KPI report members the join writes.
inline constexpr std::string_view REPORT_KEY = "per_bucket_groundedness";
inline constexpr std::string_view UNMATCHED_KEY = "groundedness_unmatched_records";

// The measured block: one entry per bucket, and the count of counted records that joined no
// row. A plain value.
struct GroundednessBlock {
  Json entries = Json::array();        // the per-bucket objects, in bucket order
  std::int64_t unmatched_records = 0;  // records with a session_id and a verdict that joined none

  // The number of bucket entries.
  std::size_t size() const { return entries.size(); }
  // True when nothing was measured.
  bool empty() const { return entries.empty(); }
};

// The by-name settings of the join.
struct JoinOptions {
  // Dot path of the DATA_TEMPLATE field that anchors each row's session.
  std::string session_field = std::string(DEFAULT_SESSION_FIELD);
};

// The session anchor of one row: the value at `session_field` inside its DATA_TEMPLATE, or
// nullopt when the path does not lead to a present, non-empty value.
std::optional<std::string> session_anchor(const utils::TestRow& row,
                                          std::string_view session_field);

// The verdict of one shadow record: true (grounded), false (ungrounded), or nullopt when it
// states none that can be read.
std::optional<bool> record_verdict(const Json& record);

// Reads the shadow log at `shadow_path` and joins it onto `rows` (see above). Throws
// FileSystemError when the file cannot be opened or read (a folder, say); malformed lines are
// skipped, never an error.
GroundednessBlock build_per_bucket_groundedness_from_rows(const std::filesystem::path& shadow_path,
                                                          const std::vector<utils::TestRow>& rows,
                                                          const JoinOptions& options = {});

// Puts the block into `report` in place: `per_bucket_groundedness` := the entries (also when
// empty) and `groundedness_unmatched_records` := the unmatched count; each is replaced where it
// stands or added last. Throws TypeError when `report` is not a JSON object.
void augment_kpi_report(Json& report, const GroundednessBlock& block);

// The logger "veltrix_tester.groundedness_shadow".
const logging::Logger& logger();

}  // namespace veltrix_tester::groundedness_shadow

#endif  // VELTRIX_TESTER_GROUNDEDNESS_SHADOW_H_

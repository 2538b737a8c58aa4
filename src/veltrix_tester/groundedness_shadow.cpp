/*
 * Joins a shadow log of verdicts onto test rows. First, each row's session anchor is mapped to the
 * buckets that carry it, and each of those buckets gets an empty tally. Next, the log is read line
 * by line; a record with a text session_id and a readable verdict is matched to anchors by its
 * whole id and by every suffix after a dash, then counted once in each bucket it reaches. Finally
 * the tallies become JSON entries in bucket order, which augment_kpi_report writes into a report
 * object.
 */
#include "veltrix_tester/groundedness_shadow.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json_nesting.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/results_table.h"

namespace veltrix_tester::groundedness_shadow {
namespace {

// The verdict is compared after lower-casing and as a whole word: PASS matches pass, but passed
// matches nothing.
constexpr std::array<std::string_view, 3> kGroundedWords = {"grounded", "valid", "pass"};
constexpr std::array<std::string_view, 4> kUngroundedWords = {"ungrounded", "invalid", "fail",
                                                              "hallucination"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (const std::string_view candidate : words) {
    if (candidate == word) return true;
  }
  return false;
}

// Throws a FileSystemError with the message that errno_message builds from the error number and
// the path.
[[noreturn]] void read_failure(const std::filesystem::path& path, int error_number) {
  throw FileSystemError(errno_message(error_number, path));
}

// The figures of one bucket while the log is read.
struct BucketTally {
  std::set<std::string> sessions;  // anchors that got at least one verdict
  // verdicts counts each record once per bucket; grounded counts those among them judged grounded,
  // and the rest are ungrounded.
  std::int64_t verdicts = 0;
  std::int64_t grounded = 0;
};

// The rows' anchors: anchor -> the buckets of the rows that carry it.
using AnchorBuckets = std::unordered_map<std::string, std::set<std::string>>;

// Adds the anchors that `session_id` joins (itself, and every part after a "-") to `out`.
void joined_anchors(const std::string& session_id, const AnchorBuckets& anchors,
                    std::vector<AnchorBuckets::const_iterator>& out) {
  // Cleared first, since the caller reuses one vector for every record. Example: bench-4o-5511
  // looks up bench-4o-5511, 4o-5511 and 5511.
  out.clear();
  if (auto it = anchors.find(session_id); it != anchors.end()) out.push_back(it);
  for (std::size_t dash = session_id.find('-'); dash != std::string::npos;
       dash = session_id.find('-', dash + 1)) {
    if (auto it = anchors.find(session_id.substr(dash + 1)); it != anchors.end()) {
      out.push_back(it);
    }
  }
}

}  // namespace

std::optional<std::string> session_anchor(const utils::TestRow& row,
                                          std::string_view session_field) {
  const Json* current = &row.data_template;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = session_field.find('.', start);
    // With no further dot, substr takes the rest of the path, so data.sender_phone is read as
    // data, then sender_phone.
    const std::string key(
        session_field.substr(start, dot == std::string_view::npos ? dot : dot - start));
    // Only objects are walked: an array or a scalar along the path ends it with no anchor.
    if (!current->is_object()) return std::nullopt;
    const auto next = current->find(key);
    if (next == current->end()) return std::nullopt;
    current = &*next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (json::is_empty_value(*current)) return std::nullopt;
  if (current->is_string()) return current->get<std::string>();
  // A number or boolean becomes its plain text, so 5511 anchors as 5511 and true as True; arrays
  // and objects give no anchor.
  if (current->is_number() || current->is_boolean()) return text::plain_text(*current);
  return std::nullopt;
}

std::optional<bool> record_verdict(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  // A boolean grounded wins; a grounded member of any other kind falls through to verdict.
  if (const auto grounded = record.find("grounded");
      grounded != record.end() && grounded->is_boolean()) {
    return grounded->get<bool>();
  }
  const auto verdict = record.find("verdict");
  if (verdict == record.end() || !verdict->is_string()) return std::nullopt;
  const std::string word = text::lower(verdict->get_ref<const std::string&>());
  if (one_of(kGroundedWords, word)) return true;
  if (one_of(kUngroundedWords, word)) return false;
  return std::nullopt;
}

GroundednessBlock build_per_bucket_groundedness_from_rows(const std::filesystem::path& shadow_path,
                                                          const std::vector<utils::TestRow>& rows,
                                                          const JoinOptions& options) {
  AnchorBuckets anchors;
  std::map<std::string, BucketTally> tallies;  // byte order of UTF-8 = code-point order
  for (const utils::TestRow& row : rows) {
    const std::optional<std::string> anchor = session_anchor(row, options.session_field);
    if (!anchor) continue;
    // Blank means empty or only Unicode white space, so a row whose cell holds just spaces joins
    // the unbucketed rows.
    std::string bucket = text::is_blank(row.bucket) ? std::string(UNBUCKETED) : row.bucket;
    // Every anchored bucket gets a tally up front, so a bucket that no record reaches still gets
    // an entry, with 0 verdicts and a null rate.
    tallies.try_emplace(bucket);
    anchors[*anchor].insert(std::move(bucket));
  }

  std::error_code error;
  // A folder is reported as EISDIR before any attempt to open it; the error_code overload keeps
  // the check from throwing.
  if (std::filesystem::is_directory(shadow_path, error)) read_failure(shadow_path, EISDIR);
  // errno is cleared so that a value left by earlier code is not reported; EIO is used when
  // opening sets none.
  errno = 0;
  std::ifstream file(shadow_path, std::ios::binary);
  if (!file.is_open()) read_failure(shadow_path, errno != 0 ? errno : EIO);

  GroundednessBlock block;
  std::int64_t joined_records = 0;
  std::int64_t skipped_lines = 0;
  std::vector<AnchorBuckets::const_iterator> matched;
  std::set<std::string> buckets;
  std::string line;
  while (std::getline(file, line)) {
    if (text::is_blank(line)) continue;
    Json record;
    try {
      // Only the record's scalar members are read: a deep member elsewhere does no harm.
      record = json::parse_at_any_depth(line);
    } catch (const DecodingError&) {
      ++skipped_lines;
      continue;
    }
    if (!record.is_object()) {
      ++skipped_lines;
      continue;
    }
    const auto session_id = record.find("session_id");
    // A record without a text session_id or a readable verdict is passed over silently, counted
    // neither as skipped nor as unmatched.
    if (session_id == record.end() || !session_id->is_string()) continue;
    const std::optional<bool> grounded = record_verdict(record);
    if (!grounded) continue;

    joined_anchors(session_id->get_ref<const std::string&>(), anchors, matched);
    if (matched.empty()) {
      ++block.unmatched_records;
      continue;
    }
    ++joined_records;
    // buckets holds each bucket once, so a record that joins several rows or anchors in one bucket
    // adds one verdict there, while sessions records every matched anchor.
    buckets.clear();
    for (const auto& anchor : matched) {
      for (const std::string& bucket : anchor->second) {
        tallies[bucket].sessions.insert(anchor->first);
        buckets.insert(bucket);
      }
    }
    for (const std::string& bucket : buckets) {
      BucketTally& tally = tallies[bucket];
      ++tally.verdicts;
      if (*grounded) ++tally.grounded;
    }
  }
  // bad() marks a failed read; reaching the end of the file does not set it.
  if (file.bad()) read_failure(shadow_path, EIO);

  if (skipped_lines > 0) {
    logger().warning("Skipped %d line(s) of %s that are not JSON objects", skipped_lines,
                     shadow_path);
  }
  // With no joined record the entries stay empty, but the unmatched count is still returned.
  if (joined_records == 0) return block;
  for (const auto& [bucket, tally] : tallies) {
    Json entry = Json::object();
    entry["bucket"] = bucket;
    entry["sessions"] = static_cast<std::int64_t>(tally.sessions.size());
    entry["verdicts"] = tally.verdicts;
    entry["grounded"] = tally.grounded;
    entry["ungrounded"] = tally.verdicts - tally.grounded;
    // Example: 2 grounded of 3 verdicts is 0.666666..., rounded to 0.6667.
    entry["grounded_rate"] =
        tally.verdicts > 0
            ? Json(scorecard::round_half_even(
                  static_cast<double>(tally.grounded) / static_cast<double>(tally.verdicts), 4))
            : Json(nullptr);
    block.entries.push_back(std::move(entry));
  }
  return block;
}

void augment_kpi_report(Json& report, const GroundednessBlock& block) {
  if (!report.is_object()) {
    throw TypeError(std::string("the KPI report must be a JSON object, not ") + report.type_name());
  }
  // operator[] replaces an existing member or adds a new one.
  report[std::string(REPORT_KEY)] = block.entries;
  report[std::string(UNMATCHED_KEY)] = block.unmatched_records;
}

const logging::Logger& logger() {
  // A function-local static, initialised once even when several threads make the first call
  // together.
  static const logging::Logger& instance =
      logging::get_logger("veltrix_tester.groundedness_shadow");
  return instance;
}

}  // namespace veltrix_tester::groundedness_shadow
